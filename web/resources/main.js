// The main page: the values the device starts the interface with, the guard against a
// second window, the start modes (directly, after an acknowledgement, after the web or the
// administrator password, or closed), the take-over of the device with the way back, the
// heartbeat, the notice when the window goes, the administrator state, the theme and the
// menu of every page and dialog.
(function () {
  'use strict';
  var WindowKey = 'Quorix';
  var HeartbeatPeriod = 5000;

  new Vue({
    el: '#app',
    vuetify: QuorixShell.CreateVuetify(),
    i18n: QuorixLocale.CreateI18n(),
    data: {
      drawer: null,
      notFound: false,
      error: '',
      // loading, other-window, prompt, closed, ready (this window holds the device) or
      // released (the web interface was closed from here)
      state: 'loading',
      initial: {},
      values: { procedureName: [] },
      admin: false,
      startMode: 0,
      prompt: { open: false, password: '', error: '', busy: false },
      owner: false,
      kvr: 0,
      adminDialog: false,
      loginWaiting: [],
      dialogTag: '',
      dialogOpen: false,
      cardTag: '',
      changelog: false,
      changelogText: '',
      changelogBusy: false,
      changelogError: '',
      heartbeatLost: false,
      snackbar: { show: false, text: '' }
    },
    computed: {
      has: function () {
        return { procedurePage: this.values.hasWebInterface === true };
      },
      liveTag: function () {
        return QuorixShell.TagOf('CardLive.vue');
      },
      steps: function () {
        return (this.values.procedureName || []).map(function (step, index) {
          return { index: index, name: step.name, enabled: step.enabled };
        });
      }
    },
    created: function () {
      var self = this;
      this.notFound = QuorixShell.IsNotFoundPath(window.location.pathname);
      QuorixShell.SetLoginHandler(function () { return self.AskLogin(); });
      Mousetrap.bind('ctrl+alt+d', function () { self.ToggleTheme(); return false; });
      QuorixShell.Post('/GetInitial', {}).then(function (initial) {
        self.initial = initial;
        self.admin = initial.isAdmin === true;
        self.$vuetify.theme.dark = initial.isDark === true;
        QuorixShell.SetLanguage(self.$i18n, initial.language);
        if (initial.checkHeartbeat) {
          window.setInterval(self.Heartbeat, HeartbeatPeriod);
        }
        return QuorixShell.Post('/GetInitValues', {});
      }).then(function (values) {
        self.values = values;
        self.admin = values.admin === true;
        self.startMode = values.startMode;
        return QuorixShell.Post('/GetValue', { Key: WindowKey });
      }).then(function (guard) {
        if (guard && guard.Key === 1) {
          self.state = 'other-window';
        } else {
          self.Start();
        }
      }).catch(function (failure) {
        self.error = String(failure);
      });
    },
    methods: {
      Notify: function (text) {
        this.snackbar.text = text;
        this.snackbar.show = true;
      },
      // This window becomes the one of the device, in the way the start mode says.
      Start: function () {
        if (this.startMode === 4) {
          this.state = 'closed';
          return;
        }
        this.Own();
        if (this.startMode === 0) {
          this.TakeOver();
        } else {
          this.state = 'prompt';
          this.prompt.open = true;
        }
      },
      Own: function () {
        if (this.owner) return;
        this.owner = true;
        QuorixShell.Post('/SetValue', { Key: WindowKey, Value: 1 }).catch(function () {});
        // The device learns that the window went (or was reloaded, which it tells apart).
        window.addEventListener('pagehide', function () {
          navigator.sendBeacon('/Unload', '');
        });
      },
      TakeOver: function () {
        var self = this;
        QuorixShell.Post('/StartApp', {}).then(function (reply) {
          self.kvr = reply.kvr;
          self.prompt.open = false;
          self.state = 'ready';
        }).catch(function (failure) {
          self.error = String(failure);
        });
      },
      // The answer of the start prompt: the acknowledgement, or the password of mode 2 or 3.
      Confirm: function () {
        var self = this;
        if (self.startMode === 1) {
          self.TakeOver();
          return;
        }
        var body = self.startMode === 2 ? { password: self.prompt.password, mode: 2, noAdmin: true }
          : { password: self.prompt.password };
        self.prompt.busy = true;
        self.prompt.error = '';
        QuorixShell.PostOnce('/SetAdmin', body).then(function (reply) {
          self.prompt.password = '';
          if (reply.valid !== true) {
            self.prompt.error = self.$t('loginFailed');
            return;
          }
          if (self.startMode === 3) self.admin = true;
          self.TakeOver();
        }).catch(function (failure) {
          self.prompt.error = String(failure);
        }).then(function () {
          self.prompt.busy = false;
        });
      },
      // The way back for the device: close the web interface, it grabs on its own again.
      Release: function () {
        var self = this;
        QuorixShell.Post('/Exit', { mode: 4 }).then(function (reply) {
          if (reply.result === false) {
            self.Notify(reply.message || '');
          } else {
            self.state = 'released';
          }
        }).catch(function (failure) {
          self.Notify(String(failure));
        });
      },
      Reopen: function () {
        var self = this;
        QuorixShell.Post('/LoadMain', {}).then(function () {
          window.location.href = '/main';
        }).catch(function (failure) {
          self.Notify(String(failure));
        });
      },
      OnExited: function (mode) {
        if (mode === 4) {
          this.state = 'released';
        }
      },
      Heartbeat: function () {
        var self = this;
        QuorixShell.PostOnce('/Heartbeat', {}).then(function () {
          self.heartbeatLost = false;
        }).catch(function () {
          if (!self.heartbeatLost) self.Notify(self.$t('connectionLost'));
          self.heartbeatLost = true;
        });
      },
      ToggleTheme: function () {
        var self = this;
        self.$vuetify.theme.dark = !self.$vuetify.theme.dark;
        QuorixShell.Post('/SetTheme', { isDark: self.$vuetify.theme.dark }).catch(function (failure) {
          self.Notify(String(failure));
        });
      },
      // The login the shell offers when a route wants the administrator right.
      AskLogin: function () {
        var self = this;
        return new Promise(function (resolve) {
          self.loginWaiting.push(resolve);
          self.adminDialog = true;
        });
      },
      OnLogin: function (valid) {
        this.admin = valid;
        this.EndLoginWait(valid);
      },
      EndLoginWait: function (valid) {
        var waiting = this.loginWaiting;
        this.loginWaiting = [];
        waiting.forEach(function (resolve) { resolve(valid); });
      },
      OnNavigation: function (item) {
        var self = this;
        var tag = item.component ? QuorixShell.TagOf(item.component) : '';
        if (tag === 'dlg-admin') {
          self.adminDialog = true;
        } else if (tag && tag.indexOf('card-') === 0) {
          self.cardTag = tag;
        } else if (tag) {
          self.dialogTag = tag;
          self.dialogOpen = true;
        } else if (item.id === 'changelog') {
          self.changelog = true;
          self.changelogBusy = true;
          self.changelogError = '';
          QuorixShell.GetText('changelog.html').then(function (text) {
            self.changelogText = text;
          }).catch(function (failure) {
            self.changelogError = String(failure);
          }).then(function () {
            self.changelogBusy = false;
          });
        } else if (item.href) {
          window.location.href = item.href;
        }
      }
    }
  });
})();
