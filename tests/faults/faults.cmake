# Fault tests: the companion core against a real relay with the line between
# them broken on purpose, and hostile clients at the relay. Native: they also
# run under the sanitizers.
set(faults_dir ${PROJECT_SOURCE_DIR}/tests/faults)
set(faults_ca ${CMAKE_CURRENT_BINARY_DIR}/faults-ca)
set(faults_other_ca ${CMAKE_CURRENT_BINARY_DIR}/faults-other-ca)
add_test_authorities(vavezev_faults_ca ${faults_ca} ${faults_other_ca})

add_executable(vavezev_fault_tests
  ${faults_dir}/fault_proxy.cpp
  ${faults_dir}/companion_faults_test.cpp
  ${faults_dir}/relay_hostile_test.cpp
  ${relay_test_ca_source})
add_dependencies(vavezev_fault_tests vavezev_faults_ca vavezev-relay)
target_include_directories(vavezev_fault_tests PRIVATE ${faults_dir})
target_compile_definitions(vavezev_fault_tests PRIVATE
  RELAY_TEST_CA_DIR="${faults_ca}" FAULTS_OTHER_CA_DIR="${faults_other_ca}"
  RELAY_PROGRAM="$<TARGET_FILE:vavezev-relay>"
  NGINX_SAMPLE="${PROJECT_SOURCE_DIR}/relay/deploy/nginx-instances.conf")
target_link_libraries(vavezev_fault_tests PRIVATE
  companion::core_test_support vavezev_test_processes relay::test_support GTest::gtest_main)
native_test_programs(vavezev_fault_tests)
gtest_discover_tests(vavezev_fault_tests TEST_LIST vavezev_fault_list PROPERTIES LABELS native TIMEOUT 120 DISCOVERY_TIMEOUT 60)
label_threaded_tests(vavezev_fault_tests vavezev_fault_list)
