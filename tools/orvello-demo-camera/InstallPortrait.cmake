# Copies the portrait into the build tree's share/orvello/demo when it is
# there; the demo camera says what to do when it is not.
if(EXISTS "${SOURCE}")
    file(COPY "${SOURCE}" DESTINATION "${DESTINATION}")
else()
    message(STATUS "Demo camera portrait not found (${SOURCE}); run scripts/setup")
endif()
