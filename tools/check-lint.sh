#!/usr/bin/env bash
# Lints the web interface's own scripts and components (web/resources) with ESLint and its
# Vue plug-in, as web/resources/eslint.config.mjs says; a warning fails as an error does.
# The linter comes from npm (web/package.json, installed by tools/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/../web"
exec node node_modules/eslint/bin/eslint.js --max-warnings 0 --config resources/eslint.config.mjs resources
