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
  return {
    // Any path the server answered with the interface that is not one of its pages is a
    // page that does not exist.
    IsNotFoundPath: function (path) {
      return QuorixPages.indexOf(path) < 0;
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
