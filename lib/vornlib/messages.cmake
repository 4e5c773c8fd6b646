# Every versioned message and record exchanged with the server: JSON forms, readers,
# debug texts.
vorn_library(vornlib_messages
  SOURCES
    src/messages/capabilities.cpp
    src/messages/command.cpp
    src/messages/container.cpp
    src/messages/record.cpp
    src/messages/files.cpp
    src/messages/queue.cpp
    src/messages/result.cpp
    src/messages/session.cpp
  PUBLIC_LIBS json base)

vorn_test(vornlib_messages_tests
  SOURCES
    tests/messages/session_test.cpp
    tests/messages/command_test.cpp
    tests/messages/queue_test.cpp
    tests/messages/debug_text_test.cpp
  LIBS vornlib_messages)
