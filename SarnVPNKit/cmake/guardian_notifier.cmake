# The Guardian alerts: the notifier joins the Guardian library and posts through the platform's
# notification centre (the spool in the shared directory for the process's own notifier).
target_sources(sarn_kit_guardian PRIVATE src/guardian/notifier.cpp)
target_link_libraries(sarn_kit_guardian PUBLIC sarn_platform_user_notifications)

sarn_add_test(NAME kit_guardian_notifier_tests
  SOURCES tests/guardian/notifier_test.cpp
  LIBS sarn_kit_guardian sarn_platform_user_notifications_testing sarn_platform_kit_testing)
