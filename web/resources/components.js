// The components every page shares, compiled in the browser from their .vue files, and the
// small helpers of the pages.
(function () {
  'use strict';
  var components = {
    'navigation-main': 'NavigationMain.vue',
    'card-error': 'CardError.vue',
    'card-not-found': 'CardNotFound.vue',
    'footer-main': 'FooterMain.vue',
    'snackbar-message': 'SnackbarMessage.vue'
  };
  Object.keys(components).forEach(function (tag) {
    Vue.component(tag, httpVueLoader('fromres/' + components[tag]));
  });
})();

var QuorixShell = (function () {
  'use strict';
  // The paths that are pages of the interface; any other path the server answered with
  // the interface is a page that does not exist.
  var pages = ['/', '/main', '/production', '/dashcam'];
  return {
    IsNotFoundPath: function (path) {
      return pages.indexOf(path) < 0;
    },
    // POST of a JSON body to a route of the device; the reply's JSON.
    Post: function (route, body) {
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
      return new Vuetify({
        icons: { iconfont: 'md' },
        theme: {
          dark: false,
          themes: {
            light: { primary: '#00708f' },
            dark: { primary: '#4fb3cf' }
          }
        }
      });
    }
  };
})();
