# Copies the model files from SOURCE_DIR into DESTINATION_DIR when they
# changed (run by the orvello_vision_models target). Missing files are
# reported, not fatal: scripts/setup installs them.
foreach(model IN LISTS MODELS)
    if(EXISTS "${SOURCE_DIR}/${model}")
        file(COPY_FILE "${SOURCE_DIR}/${model}" "${DESTINATION_DIR}/${model}" ONLY_IF_DIFFERENT)
    else()
        message(STATUS "Model ${model} is not installed; run scripts/setup")
    endif()
endforeach()
