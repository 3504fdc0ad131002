// The event-video page: the recordings of the recorder.
(function () {
  'use strict';
  QuorixShell.StartPage();
})();
