# The TCP listener, the framing of one connection and the peer filter: plain C++ on POSIX
# sockets, shared by the program and its tests.
add_library(host_listener STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ListenerUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PeerFilterUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketConnectionUnit.cpp
)
target_include_directories(host_listener PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(host_listener PUBLIC platform storage Threads::Threads)
