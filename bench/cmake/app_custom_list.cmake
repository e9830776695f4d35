# The custom list's count line for an 8,000,000-byte hosts file put into the editor, next to
# counting the file's lines in the same run; and how long the main thread is held by it.
sarn_add_bench(NAME bench_custom_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../app/custom_list_bench.cpp
  LIBS sarn_app_guardian)
