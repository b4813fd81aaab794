# Suites of concurrent code (runtime, process supervision, locks, run registry, brokers, gateway
# streaming, run loop, MCP connections). The thread-sanitized build (OXV_SANITIZE=thread) builds only
# these, the programs they start and the rooms of src/ they link (OXV_CONCURRENCY_ROOMS, with the rooms
# below those that they link in turn), and gives their tests the label "concurrency"; a suite whose code
# is concurrent joins by adding its file here, and the rooms it includes to the rooms.
# Suites that start the whole program run in the main suite only.
set(OXV_CONCURRENCY_TESTS
    common/runtime_test.cpp common/process_test.cpp common/lock_test.cpp
    src/agent/run/run_registry_test.cpp src/agent/run/run_loop_test.cpp
    src/agent/brokers/approval_broker_test.cpp src/agent/brokers/checkpoint_broker_test.cpp
    src/agent/tools/ask_question_test.cpp
    src/model_gateway/gateway_test.cpp src/model_gateway/gateway_stream_test.cpp
    src/process/launch_test.cpp src/process/task_registry_test.cpp
    src/mcp/runtime_test.cpp src/converter_bridge/bridge_test.cpp src/agent/quillmark_bridge/install_test.cpp
    src/module_market/browser_runtime_test.cpp src/mcp/format_converter_test.cpp src/mcp/browser_bridge_test.cpp
    src/mcp/converter_result_event_test.cpp)
# The rooms of src/ those suites, their support code and their programs include.
set(OXV_CONCURRENCY_ROOMS
    platform process updates converter_bridge agent_records document_readers report_writer run_records
    model_gateway artifact_store module_market agent mcp)
# The helper programs those suites start (tests/programs): the thread-sanitized build builds only these.
set(OXV_CONCURRENCY_PROGRAMS mcp_script_server scripted_gateway spawn_holder)
