// Texts of the web interface in the languages of the program, and the translation object.
var QuorixLocale = (function () {
  'use strict';
  var messages = {
    en: {
      title: 'Quorix',
      welcome: 'The device is ready for the browser.',
      ready: 'The web interface is connected.',
      main: 'Main page',
      production: 'Production',
      productionText: 'The production view of the device.',
      dashcam: 'Event videos',
      dashcamText: 'The event videos of the recorder.',
      changelog: 'Changes',
      restApi: 'REST interface',
      theme: 'Light or dark theme',
      close: 'Close',
      notFoundTitle: 'Page not found',
      notFoundText: 'The page you asked for does not exist on this device.',
      notFoundBack: 'To the main page',
      errorTitle: 'Error',
      footer: 'Quorix'
    },
    de: {
      title: 'Quorix',
      welcome: 'Das Gerät ist für den Browser bereit.',
      ready: 'Die Weboberfläche ist verbunden.',
      main: 'Hauptseite',
      production: 'Produktion',
      productionText: 'Die Produktionsansicht des Geräts.',
      dashcam: 'Ereignisvideos',
      dashcamText: 'Die Ereignisvideos des Rekorders.',
      changelog: 'Änderungen',
      restApi: 'REST-Schnittstelle',
      theme: 'Helles oder dunkles Design',
      close: 'Schließen',
      notFoundTitle: 'Seite nicht gefunden',
      notFoundText: 'Die angefragte Seite gibt es auf diesem Gerät nicht.',
      notFoundBack: 'Zur Hauptseite',
      errorTitle: 'Fehler',
      footer: 'Quorix'
    }
  };
  function Language() {
    var code = (navigator.language || 'en').substring(0, 2).toLowerCase();
    return messages[code] ? code : 'en';
  }
  return {
    messages: messages,
    CreateI18n: function () {
      Vue.use(VueI18n);
      return new VueI18n({ locale: Language(), fallbackLocale: 'en', messages: messages });
    }
  };
})();
