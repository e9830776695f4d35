# The Ask model's cost per token on llama.cpp (grammar, partial parse, post to the main queue)
# next to a bare decode-and-sample loop on the same tiny model, same run.
if(TARGET sarn_platform_llama_testing)
  sarn_add_bench(NAME bench_ask_model
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../ask/ask_model_bench.cpp
    LIBS sarn_platform_llama sarn_platform_llama_testing sarn_platform_kit_testing fmt::fmt)
endif()
