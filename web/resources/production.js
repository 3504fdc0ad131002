// The production page: the device's view for the line.
(function () {
  'use strict';
  new Vue({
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
})();
