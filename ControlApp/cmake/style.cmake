# Colours and their rules, the shared view styles, the interface style and springs (no Qt); painted
# shadows and symbols, and the QML module SarnVPN.Style (theme, text styles, shared controls).
sarn_app_area(style)

sarn_app_core_library(sarn_app_style STATIC
  core/src/style/palette.cpp
  core/src/style/view_styles.cpp
  core/src/style/interface_style.cpp
  core/src/style/spring.cpp)
target_link_libraries(sarn_app_style PUBLIC sarn_kit_foundation)

sarn_add_test(NAME app_style_tests
  SOURCES core/tests/style/palette_test.cpp core/tests/style/interface_style_test.cpp core/tests/style/spring_test.cpp
  LIBS sarn_app_style sarn_app_shell sarn_platform_kit_testing)

if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Svg Qml Quick)

# What the QML modules paint with: shadows and symbols.
add_library(sarn_app_style_qt STATIC
  qt/style/soft_shadow.cpp qt/style/soft_shadow.hpp
  qt/style/symbols.cpp qt/style/symbols.hpp)
target_include_directories(sarn_app_style_qt PUBLIC qt)
target_link_libraries(sarn_app_style_qt PUBLIC sarn_app_style Qt6::Gui Qt6::Svg)
sarn_warnings(sarn_app_style_qt)
sarn_app_area_target(sarn_app_style_qt)

sarn_qml_module(sarn_qml_style SarnVPN.Style Style
  SOURCES qt/style/theme.cpp qt/style/theme.hpp qt/style/symbol_item.cpp qt/style/symbol_item.hpp
          qt/style/soft_shadow_item.cpp qt/style/soft_shadow_item.hpp
  SINGLETONS TextStyles.qml
  QML StyledText.qml InsetListPage.qml GlassButton.qml PushButton.qml PageScrollBar.qml PrimaryButton.qml CopyRow.qml
      SegmentedPicker.qml
  LIBS sarn_app_style_qt)
qt_add_resources(sarn_qml_style style_resources PREFIX /sarnvpn BASE resources FILES resources/symbols/doc.on.doc.svg)

sarn_add_test(NAME app_style_ui_tests LABELS ui
  SOURCES qt/tests/style/style_ui_test.cpp
  LIBS sarn_app_ui_testing)
