# The eSIM shop's records and texts without Qt: catalogue and device records with their decoding
# rules, wire dates, money, data and plan texts, place names and flags, continents, the on-device
# plan recommender and QR modules; its Qt side draws the QR code.
sarn_app_area(esim USES style shell settings web traffic)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SARN_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(SARN_RE2 REQUIRED IMPORTED_TARGET re2)

sarn_app_core_library(sarn_app_esim STATIC
  core/src/esim/wire_texts.cpp
  core/src/esim/text_case.cpp
  core/src/esim/place_name.cpp
  core/src/esim/flags.cpp
  core/src/esim/catalog.cpp
  core/src/esim/device_esim.cpp
  core/src/esim/recommender.cpp
  core/src/esim/continent.cpp
  core/src/esim/service_records.cpp
  core/src/esim/esim_api.cpp
  core/src/esim/esim_events.cpp
  core/src/esim/display_name_order.cpp
  core/src/esim/esim_store.cpp
  core/src/esim/esim_market_model.cpp
  core/src/esim/esim_image_cache.cpp
  core/src/esim/esim_destination_model.cpp
  core/src/esim/esim_collection_model.cpp
  core/src/esim/esim_app_store.cpp
  core/src/esim/esim_checkout_model.cpp
  core/src/esim/esim_order_progress_model.cpp
  core/src/esim/esim_install_model.cpp
  core/src/esim/esim_mine_model.cpp
  core/src/esim/esim_detail_model.cpp
  core/src/esim/esim_tab_root_model.cpp
  core/src/esim/usage_history.cpp)
target_link_libraries(sarn_app_esim
  PUBLIC sarn_kit_localizer sarn_platform_kit sarn_platform_http sarn_platform_app_store nlohmann_json::nlohmann_json
    sarn_app_shell sarn_app_settings sarn_app_web
  PRIVATE sarn_kit_foundation sarn_kit_guardian sarn_runtime fmt::fmt ICU::uc ICU::i18n OpenSSL::Crypto
    PkgConfig::SARN_QRENCODE PkgConfig::SARN_RE2)
# The provider named in the failure texts when the bundle has no "SarnESIMProviderName"; never committed.
set(SARN_ESIM_PROVIDER_NAME "" CACHE STRING "eSIM provider name shown in failure texts (empty: the brand's name)")
target_compile_definitions(sarn_app_esim PRIVATE SARN_ESIM_PROVIDER_NAME="${SARN_ESIM_PROVIDER_NAME}")

sarn_add_test(NAME app_esim_tests
  SOURCES core/tests/esim/wire_texts_test.cpp core/tests/esim/place_name_test.cpp
    core/tests/esim/catalog_test.cpp core/tests/esim/device_esim_test.cpp
    core/tests/esim/recommender_test.cpp core/tests/esim/continent_test.cpp
    core/tests/esim/service_records_test.cpp
  LIBS sarn_app_esim sarn_platform_kit_testing)

# The store and the market over real HTTP against the local eSIM service, on manual time.
sarn_add_test(NAME app_esim_store_tests
  SOURCES core/tests/esim/esim_store_test.cpp core/tests/esim/esim_market_test.cpp core/tests/esim/esim_image_cache_test.cpp
    core/tests/esim/esim_destination_test.cpp core/tests/esim/esim_collection_test.cpp
  LIBS sarn_app_esim sarn_esim_service sarn_platform_http sarn_app_core_testing sarn_platform_kit_testing)

# The client over real HTTP against the local eSIM service.
sarn_add_test(NAME app_esim_api_tests
  SOURCES core/tests/esim/esim_api_test.cpp core/tests/esim/esim_service_program_test.cpp
  LIBS sarn_app_esim sarn_esim_service sarn_platform_http sarn_platform_kit_testing
  DEFINITIONS SARN_ESIM_SERVICE="$<TARGET_FILE:sarn-esim-service>"
  DEPENDS sarn-esim-service)

# The checkout and the store rail over real HTTP against the local eSIM service and purchase store.
sarn_add_test(NAME app_esim_checkout_tests
  SOURCES core/tests/esim/esim_checkout_test.cpp core/tests/esim/esim_app_store_test.cpp
    core/tests/esim/esim_order_progress_test.cpp core/tests/esim/esim_install_test.cpp
  LIBS sarn_app_esim sarn_esim_service sarn_store_sim sarn_platform_http sarn_app_core_testing sarn_platform_kit_testing
  DEFINITIONS SARN_STORE_SIM="$<TARGET_FILE:sarn-store-sim>"
  DEPENDS sarn-store-sim)

# My eSIMs, moving them by access code, the phone-number page and the page's root, on manual time.
sarn_add_test(NAME app_esim_mine_tests
  SOURCES core/tests/esim/esim_mine_test.cpp core/tests/esim/usage_history_test.cpp core/tests/esim/esim_detail_test.cpp
  LIBS sarn_app_esim sarn_esim_service sarn_platform_http sarn_app_core_testing sarn_platform_kit_testing)

sarn_add_fuzz(NAME fuzz_esim_usage_history SOURCES core/fuzz/esim_usage_history_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_usage_history)
sarn_add_fuzz(NAME fuzz_esim_link_id SOURCES core/fuzz/esim_link_id_fuzz.cpp LIBS sarn_app_esim sarn_app_core_testing
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_link_id)
sarn_add_fuzz(NAME fuzz_esim_order_map SOURCES core/fuzz/esim_order_map_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_order_map)
sarn_add_fuzz(NAME fuzz_esim_catalog SOURCES core/fuzz/esim_catalog_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_catalog)
sarn_add_fuzz(NAME fuzz_esim_list SOURCES core/fuzz/esim_list_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_list)
sarn_add_fuzz(NAME fuzz_esim_wire_date SOURCES core/fuzz/esim_wire_date_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_wire_date)
sarn_add_fuzz(NAME fuzz_esim_replies SOURCES core/fuzz/esim_replies_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_replies)
sarn_add_fuzz(NAME fuzz_esim_failure_text SOURCES core/fuzz/esim_failure_text_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_failure_text)
sarn_add_fuzz(NAME fuzz_esim_accept_language SOURCES core/fuzz/esim_accept_language_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_accept_language)
sarn_add_fuzz(NAME fuzz_esim_plan_line SOURCES core/fuzz/esim_plan_line_fuzz.cpp LIBS sarn_app_esim
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/esim_plan_line)

if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick)

# The QR code as an image, scaled without smoothing; remote pictures decoded off the GUI thread.
add_library(sarn_app_esim_qt STATIC qt/esim/qr_image.cpp qt/esim/qr_image.hpp
  qt/esim/esim_image_provider.cpp qt/esim/esim_image_provider.hpp)
target_include_directories(sarn_app_esim_qt PUBLIC qt)
target_link_libraries(sarn_app_esim_qt PUBLIC sarn_app_esim Qt6::Gui Qt6::Quick)
sarn_warnings(sarn_app_esim_qt)
sarn_app_area_target(sarn_app_esim_qt)

# The shop's pages and shared views; their states read the engine's AppContext.
sarn_qml_module(sarn_qml_esim SarnVPN.ESim ESim
  SOURCES qt/esim/esim_states.cpp qt/esim/esim_states.hpp qt/esim/esim_checkout_state.cpp qt/esim/esim_checkout_state.hpp
    qt/esim/esim_order_progress_state.cpp qt/esim/esim_order_progress_state.hpp
    qt/esim/esim_install_state.cpp qt/esim/esim_install_state.hpp
    qt/esim/esim_mine_states.cpp qt/esim/esim_mine_states.hpp
    qt/esim/esim_detail_state.cpp qt/esim/esim_detail_state.hpp
  QML ESimMarketView.qml ESimGlobeHeader.qml ESimCategoryBar.qml ESimContinentChips.qml ESimCollectionCard.qml
      ESimDestinationRow.qml ESimRegionTile.qml ESimFlag.qml ESimCapsule.qml ESimRemoteImage.qml ESimUsageBar.qml
      ESimCopyRow.qml ESimStatusPill.qml ESimShimmer.qml ESimSkeletonRow.qml ESimErrorState.qml ESimPrimaryButton.qml
      ESimQR.qml ESimPlanRowContent.qml ESimDestinationView.qml ESimCollectionView.qml ESimCheckoutView.qml ESimSpinner.qml ESimOrderProgressView.qml ESimInstallView.qml
      ESimTabRoot.qml ESimPageBar.qml ESimListSection.qml ESimMineView.qml ESimRestoreDialog.qml ESimAccessCodeDialog.qml
      ESimNumberView.qml ESimLinkedDestinationView.qml
      ESimDetailView.qml ESimSimRow.qml ESimSimStatus.qml
  LIBS sarn_app_esim_qt sarn_app_style_qt sarn_app_shell_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_esim esim_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/magnifyingglass.svg
  resources/symbols/location.fill.svg
  resources/symbols/wifi.exclamationmark.svg
  resources/symbols/arrow.clockwise.svg
  resources/symbols/chevron.backward.svg
  resources/symbols/globe.europe.africa.fill.svg
  resources/symbols/globe.asia.australia.fill.svg
  resources/symbols/globe.americas.fill.svg
  resources/symbols/globe.central.south.asia.fill.svg
  resources/symbols/qrcode.svg
  resources/symbols/circle.svg
  resources/symbols/phone.fill.svg
  resources/symbols/antenna.radiowaves.left.and.right.svg
  resources/symbols/iphone.svg
  resources/symbols/airplane.arrival.svg
  resources/symbols/creditcard.fill.svg
  resources/symbols/bitcoinsign.circle.fill.svg
  resources/symbols/applelogo.svg
  resources/symbols/tag.svg
  resources/symbols/checkmark.seal.fill.svg
  resources/symbols/wallet.pass.svg
  resources/symbols/arrow.up.right.square.svg
  resources/symbols/checkmark.circle.fill.svg
  resources/symbols/exclamationmark.triangle.fill.svg
  resources/symbols/exclamationmark.octagon.fill.svg
  resources/symbols/envelope.svg
  resources/symbols/arrow.down.circle.fill.svg
  resources/symbols/book.svg
  resources/symbols/phone.badge.plus.svg
  resources/symbols/simcard.svg
  resources/symbols/arrow.down.circle.svg
  resources/symbols/lock.fill.svg
  resources/symbols/chevron.forward.svg
  resources/symbols/bubble.left.and.text.bubble.right.svg
  resources/symbols/person.crop.circle.badge.xmark.svg
  resources/symbols/arrow.left.arrow.right.circle.svg
  resources/symbols/calendar.svg
  resources/symbols/phone.svg
  resources/symbols/message.svg
  resources/symbols/sparkles.svg
  resources/symbols/lightbulb.svg)

find_program(SARN_ZBARIMG zbarimg REQUIRED)
find_package(ZLIB REQUIRED)  # the ui tests write a large PNG file by hand
sarn_add_test(NAME app_esim_ui_tests LABELS ui
  SOURCES qt/tests/esim/esim_ui_test.cpp qt/tests/esim/esim_checkout_ui_test.cpp qt/tests/esim/esim_mine_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_esim_service sarn_store_sim sarn_test_support ZLIB::ZLIB
  DEFINITIONS SARN_ZBARIMG="${SARN_ZBARIMG}")
sarn_add_test(NAME app_esim_qr_tests
  SOURCES qt/tests/esim/qr_image_test.cpp
  LIBS sarn_app_esim_qt sarn_platform_kit_testing
  DEFINITIONS SARN_ZBARIMG="${SARN_ZBARIMG}")
