// The main of the test programs whose secret store is the Secret Service: started again
// as the store's helper, they answer as it, as the agent does.
#include <gmock/gmock.h>

#include "platform/secret_store.h"

int main(int argc, char** argv) {
  if (auto status = platform::run_secret_store_helper_if_asked(argc, argv)) return *status;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
