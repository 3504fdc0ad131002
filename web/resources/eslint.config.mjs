// Lint of the web interface's own scripts and components (tools/check-lint.sh). The pages
// run the scripts as they are, without a bundler: Vue 2, Vuetify and the other libraries
// are globals of the entry pages, and the scripts share theirs the same way.
import globals from 'globals';
import vue from 'eslint-plugin-vue';

const pageGlobals = {
  Vue: 'readonly',
  Vuetify: 'readonly',
  VueI18n: 'readonly',
  httpVueLoader: 'readonly',
  Mousetrap: 'readonly',
  Prism: 'readonly',
  QuorixShell: 'writable',
  QuorixLocale: 'writable',
  QuorixComponents: 'readonly',
  QuorixPages: 'readonly',
};

export default [
  ...vue.configs['flat/vue2-essential'],
  {
    files: ['**/*.js', '**/*.vue'],
    languageOptions: {
      ecmaVersion: 2015,
      sourceType: 'script',
      globals: { ...globals.browser, ...pageGlobals },
    },
    rules: {
      'no-unused-vars': ['error', { vars: 'local' }],
      'no-undef': 'error',
      eqeqeq: 'error',
      'vue/multi-word-component-names': 'off',
    },
  },
  // http-vue-loader hands each component its own `module`.
  {
    files: ['**/*.vue'],
    languageOptions: { globals: { module: 'writable' } },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.node },
  },
];
