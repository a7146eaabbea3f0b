# The lock options dialog and the door-lock test dialog, each a window over a logic unit
# that needs no window.
target_sources(dialogs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/OptionLogicUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OptionFormUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DoorlockTestLogicUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DoorlockTestFormUnit.cpp
)
