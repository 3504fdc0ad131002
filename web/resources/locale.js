// Texts of the web interface in the languages of the program, and the translation object.
var QuorixLocale = (function () {
  'use strict';
  var messages = {
    en: {
      title: 'Quorix',
      // The statistics, result-file and information dialogs.
      statistics: {
        title: 'Statistics',
        grabbed: 'Grabbed',
        good: 'Good',
        bad: 'Bad',
        ignored: 'Ignored',
        missed: 'Missed',
        rate: 'Processing rate (images per second)',
        current: 'Current',
        maximum: 'Maximum',
        ratio: 'Good and bad images',
        noImages: 'No image judged yet',
        outputs: 'Results of the last images',
        durations: 'Step durations',
        save: 'Result files',
        clear: 'Clear'
      },
      results: {
        title: 'Result files',
        name: 'File name',
        format: 'Format',
        save: 'Save',
        overwrite: 'The file {name} exists. Replace it?',
        yes: 'Yes',
        no: 'No',
        saved: '{name} saved.',
        failed: '{name} could not be saved.',
        load: 'Show',
        delete: 'Delete',
        none: 'No result file yet.'
      },
      info: {
        title: 'Information',
        device: 'Device',
        versions: 'Versions',
        licenses: 'Licences',
        changes: 'Changes',
        component: 'Component',
        compiler: 'Compiler',
        jupyter: 'Start JupyterLab',
        jupyterFailed: 'JupyterLab did not start.',
        fact: {
          model: 'Board',
          serial: 'Serial number',
          sensor: 'Sensor',
          cpu: 'Processor',
          memory: 'Memory',
          storage: 'Storage',
          temperature: 'Temperature',
          system: 'Operating system',
          address: 'Network address',
          speed: 'Link speed'
        }
      },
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
      // Die Dialoge Statistik, Ergebnisdateien und Information.
      statistics: {
        title: 'Statistik',
        grabbed: 'Aufgenommen',
        good: 'Gut',
        bad: 'Schlecht',
        ignored: 'Ignoriert',
        missed: 'Verpasst',
        rate: 'Verarbeitungsrate (Bilder pro Sekunde)',
        current: 'Aktuell',
        maximum: 'Maximum',
        ratio: 'Gute und schlechte Bilder',
        noImages: 'Noch kein Bild bewertet',
        outputs: 'Ergebnisse der letzten Bilder',
        durations: 'Schrittdauern',
        save: 'Ergebnisdateien',
        clear: 'Zurücksetzen'
      },
      results: {
        title: 'Ergebnisdateien',
        name: 'Dateiname',
        format: 'Format',
        save: 'Speichern',
        overwrite: 'Die Datei {name} existiert. Ersetzen?',
        yes: 'Ja',
        no: 'Nein',
        saved: '{name} gespeichert.',
        failed: '{name} konnte nicht gespeichert werden.',
        load: 'Anzeigen',
        delete: 'Löschen',
        none: 'Noch keine Ergebnisdatei.'
      },
      info: {
        title: 'Information',
        device: 'Gerät',
        versions: 'Versionen',
        licenses: 'Lizenzen',
        changes: 'Änderungen',
        component: 'Komponente',
        compiler: 'Compiler',
        jupyter: 'JupyterLab starten',
        jupyterFailed: 'JupyterLab wurde nicht gestartet.',
        fact: {
          model: 'Board',
          serial: 'Seriennummer',
          sensor: 'Sensor',
          cpu: 'Prozessor',
          memory: 'Speicher',
          storage: 'Datenträger',
          temperature: 'Temperatur',
          system: 'Betriebssystem',
          address: 'Netzwerkadresse',
          speed: 'Verbindungsgeschwindigkeit'
        }
      },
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
