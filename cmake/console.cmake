# The browser console: `npm ci` in web/ when its lock file changes, then the bundle into the
# build tree's cmd/app/dist (index.html, icons, content-hashed assets), which vyr embeds.
include_guard(GLOBAL)

find_program(VYR_NODE node REQUIRED)
find_program(VYR_NPM npm REQUIRED)

set(VYR_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
# A cache entry: the console's tests (tests/browser) read the bundle there too.
set(VYR_CONSOLE_DIST "${PROJECT_BINARY_DIR}/cmd/app/dist" CACHE INTERNAL "")
set(VYR_WEB_INSTALLED "${VYR_WEB_DIR}/node_modules/.package-lock.json")

add_custom_command(
  OUTPUT "${VYR_WEB_INSTALLED}"
  COMMAND "${VYR_NPM}" ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${VYR_WEB_DIR}"
  DEPENDS "${VYR_WEB_DIR}/package.json" "${VYR_WEB_DIR}/package-lock.json"
  COMMENT "Installing the console's npm packages"
  VERBATIM)

file(GLOB_RECURSE vyr_console_sources CONFIGURE_DEPENDS
  "${VYR_WEB_DIR}/src/*" "${VYR_WEB_DIR}/public/*")
set(VYR_CONSOLE_STAMP "${PROJECT_BINARY_DIR}/console.stamp")
add_custom_command(
  OUTPUT "${VYR_CONSOLE_STAMP}"
  BYPRODUCTS "${VYR_CONSOLE_DIST}/index.html"
  COMMAND "${VYR_NODE}" "${VYR_WEB_DIR}/build.mjs" "${VYR_CONSOLE_DIST}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${VYR_CONSOLE_STAMP}"
  WORKING_DIRECTORY "${VYR_WEB_DIR}"
  DEPENDS "${VYR_WEB_INSTALLED}" "${VYR_WEB_DIR}/build.mjs" ${vyr_console_sources}
    "${PROJECT_SOURCE_DIR}/internal/i18n/de.json" "${PROJECT_SOURCE_DIR}/internal/i18n/en.json"
  COMMENT "Bundling the browser console"
  VERBATIM)
add_custom_target(vyr_console DEPENDS "${VYR_CONSOLE_STAMP}")
