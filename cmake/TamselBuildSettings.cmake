# Values chosen when the plug-in is built. The defaults point at loopback so that the demo and the
# tests work out of the box; a release build sets the service's real values on the command line.
# The stream-key service's password is never a build setting: it is read at run time from a file
# beside "Config.json".
set(TAMSEL_STREAM_KEY_SERVICE_HOST "127.0.0.1:62443" CACHE STRING "Host (and port) of the stream-key service; requests use https://")
set(TAMSEL_STREAM_KEY_SERVICE_USER_NAME "tamsel-plugin-dev" CACHE STRING "User name of the stream-key service's Basic credentials")
set(TAMSEL_STREAM_KEY_SERVICE_CA_FILE "" CACHE FILEPATH "Optional CA bundle that the stream-key client trusts in place of the system's")
set(TAMSEL_SERVICE_DOMAIN "localhost" CACHE STRING "Domain that stream URLs entered as keys must belong to")
set(TAMSEL_DASHBOARD_URL "http://localhost/dashboard" CACHE STRING "The service's web dashboard")
set(TAMSEL_SUPPORT_URL "http://localhost/support" CACHE STRING "The service's support pages")
set(TAMSEL_UPDATE_DOWNLOAD_URL "http://localhost/downloads" CACHE STRING "The service's download page")
set(TAMSEL_COMPANY_NAME "Tamsel Ltd." CACHE STRING "Vendor's company name registered with the host")
set(TAMSEL_MODULE_UID "87524fed-17af-4310-998e-069d786fec18" CACHE STRING "Plug-in module id")
set(TAMSEL_VENDOR_UID "6e88188a-2ad2-4640-9c85-acb18f9da5d8" CACHE STRING "Vendor id")
set(TAMSEL_COMPONENT_UID "007dc24f-dd45-4975-b329-e3e1a6200ae2" CACHE STRING "Component id")
set(TAMSEL_COMPONENT_CLSID "aeb60848-6ca1-4280-9f25-3646c4f018f3" CACHE STRING "Component class id")

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/Generated/BuildSettings.h @ONLY)
add_library(tamsel_buildsettings INTERFACE)
target_include_directories(tamsel_buildsettings INTERFACE ${CMAKE_BINARY_DIR}/Generated)
