# JSON-RPC, Jito and error-code records and the checkpoint span builders, kept as their own
# small library so the clients and their tests can link them without the rest of the service.
add_library(quillon_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/helpers/diagnostic_event_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/models/jito_floor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/models/rpc_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/models/solana_program_error_code.cpp
)
target_include_directories(quillon_records PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_records PUBLIC common platform)
