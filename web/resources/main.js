// The main page: announces the browser to the device and shows the page frame.
(function () {
  'use strict';
  new Vue({
    el: '#app',
    vuetify: QuorixShell.CreateVuetify(),
    i18n: QuorixLocale.CreateI18n(),
    data: {
      drawer: null,
      notFound: false,
      error: '',
      started: false,
      kvr: 0,
      changelog: false,
      changelogText: '',
      changelogBusy: false,
      changelogError: '',
      snackbar: { show: false, text: '' }
    },
    computed: {
      navigation: function () {
        return [
          { id: 'main', icon: 'home', title: this.$t('main'), href: '/main' },
          { id: 'production', icon: 'precision_manufacturing', title: this.$t('production'), href: '/production' },
          { id: 'changelog', icon: 'history', title: this.$t('changelog') },
          { id: 'rest-api', icon: 'integration_instructions', title: this.$t('restApi'), href: '/rest-api/rest-api.html' }
        ];
      }
    },
    created: function () {
      var self = this;
      this.notFound = QuorixShell.IsNotFoundPath(window.location.pathname);
      QuorixShell.Post('/StartApp', {}).then(function (reply) {
        self.kvr = reply.kvr;
        self.started = true;
      }).catch(function (failure) {
        self.error = String(failure);
      });
      Mousetrap.bind('ctrl+alt+d', function () { self.ToggleTheme(); return false; });
    },
    methods: {
      ToggleTheme: function () {
        this.$vuetify.theme.dark = !this.$vuetify.theme.dark;
      },
      OnNavigation: function (item) {
        var self = this;
        if (item.id === 'changelog') {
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
