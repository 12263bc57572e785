// Notification channels and the notification log: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleNotificationCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleNotificationList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleNotificationUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleNotificationDelete(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleNotificationTest(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleNotificationLogList(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
