# Fails when the committed icon files are not what icons/make-icons.py draws.
add_test(NAME assets.icons_current
         COMMAND ${ORMI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make-icons.py --check)
set_tests_properties(assets.icons_current PROPERTIES TIMEOUT 60)
