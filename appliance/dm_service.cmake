# Data-mover service of the stand-in appliance (included from appliance/CMakeLists.txt).
add_library(appliance_dm STATIC ${CMAKE_CURRENT_LIST_DIR}/dm_service.cpp)
target_include_directories(appliance_dm PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(appliance_dm PUBLIC transport Threads::Threads)

corvane_test(appliance_dm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dm_service_test.cpp
             LIBS appliance_dm transport)
