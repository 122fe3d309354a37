# The demo's folder layout is made by a script of tools/; the hand-off tests
# run it.
target_compile_definitions(test_handoff PRIVATE
  PELLCOVE_DEMO_FOLDERS_SCRIPT="${PROJECT_SOURCE_DIR}/tools/demo-folders.sh")
# The demo practice's document types are checked against the Binder's text
# tables as the program serves them.
target_link_libraries(test_binder PRIVATE pellcove_context)
