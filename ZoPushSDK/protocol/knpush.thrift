// The push service's message module, knpush: the structs the push channel
// carries in the Thrift binary protocol. Every field is optional: a struct
// puts on the wire only the fields that are set.
//
// Used by the protocol tests and the benchmark to build an independent
// encoder and decoder with thrift-compiler. Our own classes don't come from
// this file; the tests check that both agree byte for byte.

namespace cpp knpushgen

struct Target {
  1: optional i64 channelId
  2: optional string userId
  3: optional string server
  4: optional string resource
  5: optional bool isPreview
}

struct PushMetaInfo {
  1: optional string id
  2: optional i64 messageTs
  3: optional string topic
  4: optional string title
  5: optional string description
  6: optional i32 notifyType
  7: optional string url
  8: optional i32 passThrough
  9: optional i32 notifyId
  10: optional map<string, string> extra
}

struct KnPushActionContainer {
  1: optional i32 action
  2: optional bool encryptAction
  3: optional bool isRequest
  4: optional binary pushAction
  5: optional string appid
  6: optional string packageName
  7: optional Target target
  8: optional PushMetaInfo metaInfo
}

struct PushMessage {
  1: optional Target to
  2: optional string id
  3: optional string appId
  4: optional string payload
  5: optional i64 createAt
  6: optional i64 ttl
  7: optional string collapseKey
  8: optional string packageName
}

struct KnPushActionSendMessage {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string packageName
  6: optional string topic
  7: optional string aliasName
  8: optional PushMessage message
  9: optional bool needAck
  10: optional map<string, string> params
  11: optional string category
}

struct KnPushActionAckMessage {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional i64 messageTs
  6: optional string topic
  7: optional string aliasName
  8: optional KnPushActionSendMessage request
  9: optional string packageName
  10: optional string category
}

struct KnPushActionRegistration {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string appVersion
  6: optional string packageName
  7: optional string token
  8: optional string deviceId
  9: optional string aliasName
  10: optional string sdkVersion
}

struct KnPushActionRegistrationResult {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional KnPushActionRegistration request
  6: optional i64 errorCode
  7: optional string reason
  8: optional string regId
  9: optional string regSecret
  10: optional string packageName
}

struct KnPushActionUnRegistration {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string regId
  6: optional string appVersion
  7: optional string packageName
  8: optional string token
  9: optional string deviceId
  10: optional string aliasName
}

struct KnPushActionUnRegistrationResult {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional KnPushActionUnRegistration request
  6: optional i64 errorCode
  7: optional string reason
  8: optional string packageName
}

struct KnPushActionSubscription {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string topic
  6: optional string packageName
  7: optional string category
}

struct KnPushActionSubscriptionResult {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional KnPushActionSubscription request
  6: optional i64 errorCode
  7: optional string reason
  8: optional string topic
  9: optional string packageName
  10: optional string category
}

struct KnPushActionUnSubscription {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string topic
  6: optional string packageName
  7: optional string category
}

struct KnPushActionUnSubscriptionResult {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional KnPushActionUnSubscription request
  6: optional i64 errorCode
  7: optional string reason
  8: optional string topic
  9: optional string packageName
  10: optional string category
}

struct KnPushActionCommand {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string cmdName
  6: optional list<string> cmdArgs
  7: optional string packageName
  9: optional string category
}

struct KnPushActionCommandResult {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string cmdName
  6: optional KnPushActionCommand request
  7: optional i64 errorCode
  8: optional string reason
  9: optional string packageName
  10: optional list<string> cmdArgs
  12: optional string category
}

struct KnPushActionNotification {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string type
  6: optional bool requireAck
  7: optional string payload
  8: optional map<string, string> extra
  9: optional string packageName
  10: optional string category
}

struct KnPushActionAckNotification {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string type
  6: optional KnPushActionNotification request
  7: optional i64 errorCode
  8: optional string reason
  9: optional map<string, string> extra
  10: optional string packageName
  11: optional string category
}

struct KnPushActionSendFeedback {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional map<string, string> feedbacks
  6: optional string category
}

struct KnPushActionSendFeedbackResult {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional KnPushActionSendFeedback request
  6: optional i64 errorCode
  7: optional string reason
  8: optional string category
}

// "from" is a keyword of the IDL; the field is named "from" in our class and
// in its text form and archive, and only the name differs here (names are not
// on the wire).
struct KnPushActionPresence {
  1: optional string debug
  2: optional Target target
  3: optional string id
  4: optional string appId
  5: optional string appVersion
  6: optional string sdkVersion
  7: optional map<string, string> params
  8: optional bool isOnline
  9: optional string sender
}
