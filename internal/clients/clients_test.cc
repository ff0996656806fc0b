// The shared client registry outside the usual start-up order.
#include "internal/clients/clients.h"

#include <gtest/gtest.h>

namespace clients {
namespace {

TEST(ClientsTest, DestoryBeforeInitDoesNothing) {
  ASSERT_EQ(LinkClient, nullptr);
  auto closed = DestoryClients();
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(LinkClient, nullptr);
}

}  // namespace
}  // namespace clients
