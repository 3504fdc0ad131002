// The production page: the device's view for the line.
(function () {
  'use strict';
  new Vue({
    el: '#app',
    vuetify: QuorixShell.CreateVuetify(),
    i18n: QuorixLocale.CreateI18n()
  });
})();
