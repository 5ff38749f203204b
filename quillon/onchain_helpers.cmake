# Program-derived-address helpers of the bank program, kept as their own small library so the
# crafting code and its tests can link them without the rest of the service.
add_library(quillon_solana_helpers STATIC ${CMAKE_CURRENT_LIST_DIR}/helpers/solana_helpers.cpp)
target_include_directories(quillon_solana_helpers PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_solana_helpers PUBLIC onchain solana platform)
target_link_libraries(quillon_core PUBLIC quillon_solana_helpers)
