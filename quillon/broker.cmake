# The intake consumer's set-up: deduplication arguments, chain routing key, intake topology.
add_library(quillon_broker STATIC
  ${CMAKE_CURRENT_LIST_DIR}/intake_consumer.cpp
)
target_include_directories(quillon_broker PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_broker PUBLIC common platform)
target_link_libraries(quillon_core PUBLIC quillon_broker)
