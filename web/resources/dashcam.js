// The event-video page: the recordings of the recorder.
(function () {
  'use strict';
  new Vue({
    el: '#app',
    vuetify: QuorixShell.CreateVuetify(),
    i18n: QuorixLocale.CreateI18n()
  });
})();
