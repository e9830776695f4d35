# wgtcp-service: the WireGuard-over-TCP service from a profile file, through the wgtcp_ C functions.
add_executable(wgtcp-service wgtcp_service/main.cpp)
# Linked statically so that WGTCP_LOG can reach the service's log records.
target_link_libraries(wgtcp-service PRIVATE wgtcp_service)
sarn_warnings(wgtcp-service)
