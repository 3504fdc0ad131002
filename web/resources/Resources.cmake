# The files the program holds for its web interface (see cmake/EmbedResources.cmake for
# the form of an entry). Our own files are in this folder; the browser libraries come
# from npm (web/package.json, installed into web/node_modules by tools/setup.sh) and are
# never committed. The names are those the pages link to below "fromres/".
set(res ${CMAKE_SOURCE_DIR}/web/resources)
set(npm ${CMAKE_SOURCE_DIR}/web/node_modules)
set(made ${CMAKE_BINARY_DIR}/generated/web)

# The Vue components of the interface, "<tag>|<file>": each becomes an entry of the
# resource table and is registered in the browser under its tag (components.js). A new
# dialog or card is one line here and its file.
set(QUORIX_COMPONENTS
  "navigation-main|NavigationMain.vue"
  "card-error|CardError.vue"
  "card-not-found|CardNotFound.vue"
  "footer-main|FooterMain.vue"
  "snackbar-message|SnackbarMessage.vue"
  "dlg-frame|DlgFrame.vue"
  # The statistics, result-file and information dialogs.
  "dlg-statistics|DlgStatistics.vue"
  "dlg-save-results|DlgSaveResults.vue"
  "dlg-info|DlgInfo.vue"
  # The live view, the event-video view and their dialogs
  "card-live|CardLive.vue"
  "card-dashcam|CardDashcam.vue"
  "dlg-save-image|DlgSaveImage.vue"
  "dlg-question-overwrite|DlgQuestionOverwrite.vue"
  "dlg-digital-io|DlgDigitalIo.vue"
  # The main page's dialogs and the production card
  "dlg-admin|DlgAdmin.vue"
  "dlg-exit|DlgExit.vue"
  "dlg-log|DlgLog.vue"
  "dlg-question|DlgQuestion.vue"
  "dlg-view-text|DlgViewText.vue"
  "card-production|CardProduction.vue"
  # The image and video browser and the file picker it shares
  "dlg-view-image|DlgViewImage.vue"
  "dlg-select-file|DlgSelectFile.vue"
  # The network and time dialogs
  "dlg-setup-ip|DlgSetupIp.vue"
  "dlg-setup-time|DlgSetupTime.vue"
  # The settings-files, upload and RTCC script dialogs
  "dlg-setup-files|DlgSetupFiles.vue"
  "dlg-upload|DlgUpload.vue"
  "dlg-setup-rtcc|DlgSetupRtcc.vue"
  # The camera, image-area, shading, rectification and illumination dialogs
  "dlg-setup-camera|DlgSetupCamera.vue"
  "dlg-setup-aoi|DlgSetupAoi.vue"
  "dlg-create-shading|DlgCreateShading.vue"
  "dlg-setup-rectify|DlgSetupRectify.vue"
  "dlg-create-rectify|DlgCreateRectify.vue"
  "dlg-setup-illumination|DlgSetupIllumination.vue"
  # The general settings dialog and its sub-dialogs
  "dlg-setup-general|DlgSetupGeneral.vue"
  "dlg-setup-procedure|DlgSetupProcedure.vue"
  "dlg-setup-input|DlgSetupInput.vue"
  "dlg-setup-overlay|DlgSetupOverlay.vue"
  "dlg-setup-sensor|DlgSetupSensor.vue"
  "dlg-setup-so|DlgSetupSO.vue"
)

# The entry pages, "<file>|<path>[|<path>...]": the paths of the interface that show the
# page; any other path the browser is sent the interface for is a page that does not exist.
set(QUORIX_PAGES
  "index.html|/|/main"
  "production.html|/production"
  "dashcam.html|/dashcam"
)

include(${CMAKE_CURRENT_LIST_DIR}/Pages.cmake)
quorix_component_list("${QUORIX_COMPONENTS}" "${QUORIX_PAGES}" ${made}/component-list.js component_entries)
quorix_entry_pages(${res} ${made}/pages "${QUORIX_PAGES}" page_entries)

set(QUORIX_RESOURCES
  # Scripts
  "main.js|plain|${res}/main.js"
  "dashcam.js|plain|${res}/dashcam.js"
  "production.js|plain|${res}/production.js"
  "locale.js|plain|${res}/locale.js"
  "vue.js|gzip|${npm}/vue/dist/vue.min.js"
  "vuetify.js|gzip|${npm}/vuetify/dist/vuetify.min.js"
  "httpvueloader.js|plain|${npm}/http-vue-loader/src/httpVueLoader.js"
  "vue-i18n.js|gzip|${npm}/vue-i18n/dist/vue-i18n.min.js"
  "prism.js|plain|${npm}/prismjs/components/prism-core.min.js|${npm}/prismjs/components/prism-markup.min.js|${npm}/prismjs/components/prism-log.min.js|${npm}/prismjs/components/prism-python.min.js"
  "mousetrap.js|plain|${npm}/mousetrap/mousetrap.min.js"
  "rapidoc.js|gzip|${npm}/rapidoc/dist/rapidoc-min.js"
  "components.js|plain|${made}/component-list.js|${res}/components.js"
  # Images
  "TalvoSmall.png|plain|${res}/TalvoSmall.png"
  "LogoTalvo.png|plain|${res}/LogoTalvo.png"
  "LogoQuorix.svg|plain|${res}/LogoQuorix.svg"
  "Empty.svg|plain|${res}/Empty.svg"
  "Extension.svg|plain|${res}/Extension.svg"
  # Marks of the plug-in kinds and the rectification methods (general settings)
  "LogoCpp.svg|plain|${res}/LogoCpp.svg"
  "LogoPython.svg|plain|${res}/LogoPython.svg"
  "LogoOpenCV.svg|plain|${res}/LogoOpenCV.svg"
  "LogoHalcon.png|plain|${res}/LogoHalcon.png"
  # Marks of the libraries, browsers and interfaces the program works with (the PNGs are
  # drawn by tools/make-logos.py)
  "LogoI18n.png|plain|${res}/LogoI18n.png"
  "LogoOpcUa.png|plain|${res}/LogoOpcUa.png"
  "LogoRapiDoc.png|plain|${res}/LogoRapiDoc.png"
  "LogoScada.png|plain|${res}/LogoScada.png"
  "LogoMousetrap.svg|plain|${res}/LogoMousetrap.svg"
  "LogoPrism.svg|plain|${res}/LogoPrism.svg"
  "LogoChrome.svg|plain|${res}/LogoChrome.svg"
  "LogoEdge.svg|plain|${res}/LogoEdge.svg"
  "LogoFirefox.svg|plain|${res}/LogoFirefox.svg"
  "LogoOpera.svg|plain|${res}/LogoOpera.svg"
  "LogoJupyter.svg|plain|${res}/LogoJupyter.svg"
  "LogoGigEVision.svg|plain|${res}/LogoGigEVision.svg"
  "LogoVueJs.svg|plain|${res}/LogoVueJs.svg"
  "LogoVuetify.svg|plain|${res}/LogoVuetify.svg"
  # Components (QUORIX_COMPONENTS above)
  ${component_entries}
  # Documents
  "changelog.html|plain|${res}/changelog.html"
  "nopage.html|plain|${res}/nopage.html"
  "rest-api.html|plain|${res}/rest-api.html"
  "rest-api.yaml|gzip|${res}/rest-api.yaml"
  # Style sheets
  "extra.css|plain|${res}/extra.css"
  "vuetify.css|gzip|${npm}/vuetify/dist/vuetify.min.css"
  "prism.css|plain|${npm}/prismjs/themes/prism.min.css"
  "prism-dark.css|plain|${npm}/prismjs/themes/prism-tomorrow.min.css"
  # Fonts
  "roboto-500.woff2|plain|${npm}/@fontsource/roboto/files/roboto-latin-500-normal.woff2"
  "roboto-700.woff2|plain|${npm}/@fontsource/roboto/files/roboto-latin-700-normal.woff2"
  "roboto-regular.woff2|plain|${npm}/@fontsource/roboto/files/roboto-latin-400-normal.woff2"
  "roboto-mono.woff2|plain|${npm}/@fontsource/roboto-mono/files/roboto-mono-latin-400-normal.woff2"
  "materialicons.woff2|plain|${npm}/material-icons/iconfont/material-icons.woff2"
  # Data files of the industrial interfaces: the same files the industrial layer holds
  "SC.FMT|plain|${CMAKE_SOURCE_DIR}/industrial/scada/SC.FMT"
  "GigEDescription.xml|plain|${CMAKE_SOURCE_DIR}/industrial/gigevision/GigEDescription.xml"
  # Entry pages with their common head and scripts: not in the table, each sent by its
  # own route
  ${page_entries}
)

# The licence of every library whose files the program holds; they travel with it.
set(QUORIX_RESOURCE_LICENSES
  "vue|${npm}/vue/LICENSE"
  "vuetify|${npm}/vuetify/LICENSE.md"
  "vue-i18n|${npm}/vue-i18n/LICENSE"
  "http-vue-loader|${npm}/http-vue-loader/LICENSE"
  "mousetrap|${npm}/mousetrap/LICENSE"
  "prismjs|${npm}/prismjs/LICENSE"
  "rapidoc|${npm}/rapidoc/LICENSE.txt"
  "roboto|${npm}/@fontsource/roboto/LICENSE"
  "roboto-mono|${npm}/@fontsource/roboto-mono/LICENSE"
  "material-icons|${npm}/material-icons/LICENSE"
)
