# The administrator password prompt and change dialog, and what they decide without a window.
target_sources(dialogs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PasswordLogicUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckPasswordFormUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChangePasswordFormUnit.cpp
)
