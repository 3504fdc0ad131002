// The components every page shares, compiled in the browser from their .vue files, and the
// small helpers of the pages. The build puts the component list (QuorixComponents, tag to
// file) and the paths of the pages (QuorixPages) in front of this file.
(function () {
  'use strict';
  Object.keys(QuorixComponents).forEach(function (tag) {
    Vue.component(tag, httpVueLoader('fromres/' + QuorixComponents[tag]));
  });
})();

var QuorixShell = (function () {
  'use strict';
  var loginHandler = null;
  // The Vuetify objects of the page, whose texts follow the language.
  var vuetifies = [];
  return {
    // Any path the server answered with the interface that is not one of its pages is a
    // page that does not exist.
    IsNotFoundPath: function (path) {
      return QuorixPages.indexOf(path) < 0;
    },
    // POST of a JSON body to a route of the device; the reply's JSON. A route that wants
    // the administrator right answers AdminRequired: the page's login (SetLoginHandler)
    // is offered, and after a successful login the request is sent again, once.
    Post: function (route, body) {
      var self = this;
      return self.PostOnce(route, body).then(function (reply) {
        if (!self.IsAdminRequired(reply) || !loginHandler) {
          return reply;
        }
        return loginHandler().then(function (loggedIn) {
          return loggedIn ? self.PostOnce(route, body) : reply;
        });
      });
    },
    PostOnce: function (route, body) {
      return fetch(route, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body || {})
      }).then(function (response) {
        if (!response.ok) {
          throw new Error(route + ': ' + response.status);
        }
        return response.json();
      });
    },
    // POST of a file as the raw body, named by "Content-Disposition"; the reply's JSON.
    // progress(fraction) follows the upload. A route that wants the administrator right is
    // sent again once after a successful login, as Post does.
    Upload: function (route, file, progress) {
      var self = this;
      return self.UploadOnce(route, file, progress).then(function (reply) {
        if (!self.IsAdminRequired(reply) || !loginHandler) {
          return reply;
        }
        return loginHandler().then(function (loggedIn) {
          return loggedIn ? self.UploadOnce(route, file, progress) : reply;
        });
      });
    },
    UploadOnce: function (route, file, progress) {
      return new Promise(function (resolve, reject) {
        var request = new XMLHttpRequest();
        request.open('POST', route);
        request.setRequestHeader('Content-Disposition',
          'attachment; filename="' + String(file.name).replace(/["\\\r\n]/g, '_') + '"');
        request.upload.onprogress = function (event) {
          if (progress && event.lengthComputable && event.total > 0) {
            progress(event.loaded / event.total);
          }
        };
        request.onload = function () {
          if (request.status !== 200) {
            reject(new Error(route + ': ' + request.status));
            return;
          }
          try {
            resolve(JSON.parse(request.responseText));
          } catch (failure) {
            reject(failure);
          }
        };
        request.onerror = function () {
          reject(new Error(route + ': network error'));
        };
        request.send(file);
      });
    },
    AdminRequired: 'Administrator rights required!',
    IsAdminRequired: function (reply) {
      return reply !== null && typeof reply === 'object' && reply.result === false &&
        reply.message === this.AdminRequired;
    },
    // The page's login: a function answering a promise of whether the user logged in.
    SetLoginHandler: function (handler) {
      loginHandler = handler;
    },
    // The tag of the component file when it is part of this build (the component list),
    // else ''.
    TagOf: function (file) {
      var tags = Object.keys(QuorixComponents);
      for (var i = 0; i < tags.length; ++i) {
        if (QuorixComponents[tags[i]] === file) {
          return tags[i];
        }
      }
      return '';
    },
    // The text of a plug-in's description, which may hold markup: line breaks as new
    // lines, other tags and entities as the text they stand for (nothing is run or loaded).
    PlainText: function (markup) {
      var text = String(markup === undefined || markup === null ? '' : markup).replace(/<br\s*\/?>/gi, '\n');
      return new DOMParser().parseFromString(text, 'text/html').body.textContent;
    },
    // The language the device's setting chose, when the interface has its texts.
    // Vuetify's own texts (table footers, empty lists) follow it.
    SetLanguage: function (i18n, code) {
      if (code && QuorixLocale.messages[code]) {
        i18n.locale = code;
        vuetifies.forEach(function (vuetify) {
          vuetify.framework.lang.current = QuorixLocale.vuetify[code] ? code : 'en';
        });
      }
    },
    // What every dialog shares, as a mixin: shown while "value" is true (v-model), "busy"
    // while one of its requests runs, the last failure in "error". A dialog's Open, when
    // it has one, runs whenever it opens (also when it is made open), its Closed when it
    // closes or goes away. Run(work) runs a request of the dialog (a function answering a
    // promise) with busy and error kept.
    Dialog: {
      props: {
        value: { type: Boolean, default: false }
      },
      data: function () {
        return { busy: false, error: '' };
      },
      watch: {
        value: function (open) {
          if (open && this.Open) {
            this.Open();
          } else if (!open && this.Closed) {
            this.Closed();
          }
        }
      },
      mounted: function () {
        if (this.value && this.Open) {
          this.Open();
        }
      },
      beforeDestroy: function () {
        if (this.Closed) {
          this.Closed();
        }
      },
      methods: {
        Run: function (work) {
          var self = this;
          self.busy = true;
          self.error = '';
          // A work that throws before it answers a promise is caught the same way.
          return Promise.resolve().then(work).catch(function (failure) {
            self.error = String(failure);
          }).then(function () {
            self.busy = false;
          });
        }
      }
    },
    // A camera image shown in a dialog and asked for again once the one shown has arrived
    // (bind `imageTick` into the image's address and OnImage to its load and error).
    // StartImages(period) asks every period ms while ImagesReady() (the dialog may narrow
    // it); StopImages ends it.
    RefreshedImage: {
      data: function () {
        return { imageTick: 0, imageWaiting: false, imageTimer: null };
      },
      methods: {
        StartImages: function (period) {
          var self = this;
          self.StopImages();
          self.imageTimer = window.setInterval(function () {
            if (!self.imageWaiting && self.ImagesReady()) {
              self.imageWaiting = true;
              self.imageTick += 1;
            }
          }, period);
        },
        StopImages: function () {
          if (this.imageTimer) {
            window.clearInterval(this.imageTimer);
            this.imageTimer = null;
          }
        },
        ImagesReady: function () {
          return true;
        },
        OnImage: function () {
          this.imageWaiting = false;
        }
      }
    },
    // The text of an embedded document.
    GetText: function (name) {
      return fetch('fromres/' + name).then(function (response) {
        if (!response.ok) {
          throw new Error(name + ': ' + response.status);
        }
        return response.text();
      });
    },
    CreateVuetify: function () {
      var vuetify = new Vuetify({
        lang: { locales: QuorixLocale.vuetify, current: 'en' },
        icons: { iconfont: 'md' },
        theme: {
          dark: false,
          themes: {
            light: { primary: '#00708f' },
            dark: { primary: '#4fb3cf' }
          }
        }
      });
      vuetifies.push(vuetify);
      return vuetify;
    }
  };
})();

// The general settings tree (GetGeneralSettings) as the general settings dialog and its
// sub-dialogs edit it, as a mixin next to QuorixShell.Dialog. A sub-dialog handed the tree
// of its parent (`tree`) edits a copy and hands it back by `apply`; opened on its own it
// loads the tree and applies it whole. `work` is the copy being edited, `failures` the
// texts of what the last apply reported as failed or refused.
QuorixShell.SettingsTree = {
  props: {
    tree: { type: Object, default: null }
  },
  data: function () {
    return { work: null, failures: [] };
  },
  computed: {
    // The owners of procedures and parameters: the three steps and the communication
    // plug-in (-1).
    owners: function () {
      var t = this.$t.bind(this);
      return [0, 1, 2].map(function (i) {
        return { value: i, text: t('generalSetup.step', { n: i + 1 }) };
      }).concat([{ value: -1, text: t('generalSetup.tab.communication') }]);
    }
  },
  methods: {
    // Images of the device are named from its root; the tree names some without the slash.
    Image: function (name) {
      return !name ? 'fromres/Empty.svg' : name.charAt(0) === '/' ? name : '/' + name;
    },
    // Integers from..to, as the choices of a setting.
    Numbers: function (from, to) {
      var items = [];
      for (var i = from; i <= to; ++i) {
        items.push(i);
      }
      return items;
    },
    LoadWork: function () {
      var self = this;
      self.failures = [];
      return self.Run(function () {
        var source = self.tree ? Promise.resolve(self.tree) : QuorixShell.Post('/GetGeneralSettings', {});
        return source.then(function (tree) {
          self.work = JSON.parse(JSON.stringify(tree));
          if (self.Loaded) {
            self.Loaded(self.work);
          }
        });
      });
    },
    // The body SetGeneralSettings reads: the edited tree, the event video's time range as
    // its history and future time, and whether the files are saved afterwards.
    SettingsBody: function (tree, save) {
      var body = JSON.parse(JSON.stringify(tree));
      var ratio = body.kvr && body.kvr.videoTimeRatio;
      if (ratio && Array.isArray(ratio.range)) {
        ratio.start = ratio.range[0];
        ratio.stop = ratio.range[1];
      }
      body.save = !!save;
      return body;
    },
    // What the reply of SetGeneralSettings reports as failed, as texts of the interface.
    SettingsFailures: function (reply) {
      var t = this.$t.bind(this);
      var failures = [];
      if (reply.cameraValid === false) failures.push(t('generalSetup.cameraFailed'));
      if (reply.rectificationValid === false) failures.push(t('generalSetup.rectificationFailed'));
      if (reply.procedureValid === false) failures.push(t('generalSetup.procedureFailed'));
      var io = this.work && this.work.io;
      if (io && io.useCommunication && reply.useCommunication === false) {
        failures.push(t('generalSetup.communicationFailed'));
      }
      if (reply.initError) failures.push(String(reply.initError));
      // Members of the tree that were not applied, each with the reason.
      (Array.isArray(reply.refused) ? reply.refused : []).forEach(function (entry) {
        var refused = entry && typeof entry === 'object' ? entry : { key: String(entry), message: '' };
        failures.push(t('generalSetup.refused', { name: refused.key, reason: refused.message || '' }));
      });
      if (reply.result === false && reply.message) failures.push(String(reply.message));
      return failures;
    },
    // OK of a dialog: back to the parent's tree, or applied whole when opened on its own.
    ApplyWork: function (save) {
      var self = this;
      if (self.tree) {
        self.$emit('apply', self.work);
        self.$emit('input', false);
        return Promise.resolve(true);
      }
      var applied = false;
      return self.Run(function () {
        return QuorixShell.Post('/SetGeneralSettings', self.SettingsBody(self.work, save)).then(function (reply) {
          self.failures = self.SettingsFailures(reply);
          applied = true;
          self.$emit('applied', reply);
          if (!self.failures.length) {
            self.$emit('input', false);
          }
        });
      }).then(function () {
        return applied && !self.failures.length;
      });
    }
  }
};

// The order of the replies of a request sent again and again (a poll) that may overtake
// each other: Begin() numbers a request as it is sent; Take(number), when its reply
// arrives, answers whether it is newer than every reply taken before, and if so takes it.
// A reply overtaken by a newer one is dropped, so that a slow answer from before a change
// (a clear, a stop) never brings back what the newer one already replaced.
// Apply(request, apply, fail) does both for a request (a promise): apply(reply) when its
// reply is taken, fail(failure) when it fails and is not overtaken; it answers a promise
// that settles when that is done.
QuorixShell.ReplyOrder = function () {
  var sent = 0;
  var taken = 0;
  var order = {
    Begin: function () {
      sent += 1;
      return sent;
    },
    Take: function (number) {
      if (number <= taken) {
        return false;
      }
      taken = number;
      return true;
    },
    Apply: function (request, apply, fail) {
      var number = order.Begin();
      return request.then(function (reply) {
        if (order.Take(number)) {
          apply(reply);
        }
      }).catch(function (failure) {
        if (order.Take(number)) {
          fail(failure);
        }
      });
    }
  };
  return order;
};

// The Vue instance of a page beside the main page (production, event videos): the page's
// card in the device's language and theme, as "/GetInitial" gives them.
QuorixShell.StartPage = function () {
  return new Vue({
    el: '#app',
    vuetify: QuorixShell.CreateVuetify(),
    i18n: QuorixLocale.CreateI18n(),
    created: function () {
      var self = this;
      QuorixShell.Post('/GetInitial', {}).then(function (initial) {
        QuorixShell.SetLanguage(self.$i18n, initial.language);
        self.$vuetify.theme.dark = initial.isDark === true;
      }).catch(function () {
        // The card reports a device that does not answer.
      });
    }
  });
};

// The overlay's switches in the order they are shown: edited in the overlay dialog, listed
// in the general settings' overlay tab.
QuorixShell.OverlaySwitches = ['results', 'paintRegion', 'fill', 'shadow', 'antialias', 'index', 'time', 'histogram'];
