# The fleet playbook (deploy/ansible/mesh.yml) against four hosts in network
# namespaces, each with its own sshd (fleet/mesh_test.sh). It needs root,
# ansible-core and openssh-server and skips without them. It takes minutes
# and finds nothing new in the 32-bit and sanitizer builds, so only the
# default 64-bit build has it, the unit test of the playbook's schedule and
# record, the playbook's run with hosts whose names are not safe, and the
# metrics' test through Prometheus.
if(NOT THRUVEX_SANITIZE AND NOT THRUVEX_M32)
  add_test(NAME FleetSchedule COMMAND python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/fleet/schedule_test.py)
  # Hosts whose names cannot name a result file, as local connections: no
  # bed and no root, one round of about 15 s.
  add_test(NAME FleetNames COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet/names_test.sh
    ${PROJECT_SOURCE_DIR}/deploy/ansible/mesh.yml)
  set_tests_properties(FleetNames PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
  # The matrix of the results is checked where thruvex-report is built.
  set(fleet_report "")
  if(TARGET thruvex-report)
    set(fleet_report $<TARGET_FILE:thruvex-report>)
    # A fixture mesh's metrics through node_exporter's textfile collector
    # and a real Prometheus, both on loopback: no root, about 5 s.
    add_test(NAME FleetMetrics COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet/metrics_test.sh
      $<TARGET_FILE:thruvex-report> ${CMAKE_CURRENT_SOURCE_DIR}/report_fixtures/mesh)
    set_tests_properties(FleetMetrics PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  endif()
  add_test(NAME FleetMesh COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet/mesh_test.sh
    $<TARGET_FILE:thruvex> ${PROJECT_SOURCE_DIR}/deploy/ansible/mesh.yml ${fleet_report})
  # The bed is named after the test's process and removes itself; the sweeps
  # before and after remove the bed of a run that was killed.
  add_test(NAME fleet_sweep_before COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet/fleetbed.sh sweep)
  add_test(NAME fleet_sweep_after COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet/fleetbed.sh sweep)
  set_tests_properties(fleet_sweep_before PROPERTIES FIXTURES_SETUP fleet)
  set_tests_properties(fleet_sweep_after PROPERTIES FIXTURES_CLEANUP fleet)
  # Five meshes (four over TCP, one over UDP) of 3 rounds of 20 to 30 s
  # each, the bed and Ansible's start: about 6.5 minutes. The longest test
  # of the suite: COST makes ctest start it first, so that the shorter ones
  # run beside it rather than after it.
  set_tests_properties(FleetMesh PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED fleet COST 10000)
endif()
