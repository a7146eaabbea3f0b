# The main window and the About dialog, with their images compiled in.
add_library(host_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MainFormUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AboutFormUnit.cpp
)
qt_add_resources(host_window window_images
  PREFIX /images
  BASE ${CMAKE_CURRENT_LIST_DIR}/resources
  FILES
    ${CMAKE_CURRENT_LIST_DIR}/resources/options.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/change-password.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/about.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/exit.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/program-16.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/program-32.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/program-48.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/about-picture.png
)
target_include_directories(host_window PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(host_window PUBLIC dialogs host_listener doorlock_service Qt6::Widgets)
