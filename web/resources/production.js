// The production page: the device's view for the line.
(function () {
  'use strict';
  QuorixShell.StartPage();
})();
