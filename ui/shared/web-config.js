// Where this build's web service lives. The build replaces this file with the values of the CMake
// settings PINLO_WEB_ORIGIN and PINLO_API_BASE; empty means that no web service is configured.
export const PRODUCTION_WEB_ORIGIN = '';
export const BUILD_API_BASE = '';
