#pragma once

// The texts that clients, operators' log searches, scripts and the tests match on: log lines
// (formats for support::Logf, "%s" and "%v" filled in order) and answer bodies. Their spelling
// stays exactly as it has always been, typos included ("form", "Recever", "Sening",
// "notifiying", "caliing", "follwing"): a corrected letter would silently break whoever
// matches on them. Do not fix them; add a text here when something outside starts to rely on it.

namespace support::texts {

// A chat session's lines.
inline constexpr char kReceivedMessage[] = "Received message form %s to %s : %s";
inline constexpr char kWebSocketError[] = "WebSocket error for user %s : %v";
inline constexpr char kDrainDropped[] =
    "drain: dropped %s messages from user %s read after the close frame";

// Delivery and presence (trailing blank of kReceiverNotFound included).
inline constexpr char kReceiverNotFound[] = "Recever %s not found ";
inline constexpr char kErrorSending[] = "Error Sening message to %s : %v";
inline constexpr char kErrorNotifying[] = "Error notifiying %s about %s : %v";
inline constexpr char kErrorSaving[] = "error Saving message to gRPC %s :%v";

// The backend calls' failures; the error text is "rpc error: code = <Name> desc = <text>".
inline constexpr char kFollowingFollowersError[] =
    "error with caliing getuserfollwingfollowers grpc: %v";
inline constexpr char kSendMessageError[] = "error while calling sendmessage grpc %v";
inline constexpr char kRpcErrorCode[] = "rpc error: code = ";
inline constexpr char kRpcErrorDesc[] = " desc = ";

// HTTP answer bodies; a request off the chat route gets "Cannot <METHOD> <path>".
inline constexpr char kInvalidHttpMethod[] = "Invalid http method";
inline constexpr char kCannot[] = "Cannot ";
inline constexpr char kUpgradeRequired[] = "Upgrade Required";

// Start-up and the drain.
inline constexpr char kFailedToListen[] = "failed to listen: %v on %v";
inline constexpr char kDrainStarted[] = "drain started: %s connections open";
inline constexpr char kDrainEnded[] = "drain ended: %s connections open";
inline constexpr char kDrainCutShort[] =
    "drain cut short: %s stores refused after the deadline, %s stores cut off, %s "
    "connections still open";
inline constexpr char kDrainCutOff[] = "drain: cut off the store of a message from %s to %s";
inline constexpr char kDrainDeadlinePassed[] = "the drain's deadline has passed";

// Cluster mode and the clients' memory bound.
inline constexpr char kLostRedis[] = "cluster: lost Redis: %v";
inline constexpr char kMemoryLimitClosing[] =
    "client memory limit: closing the connection of %v, which holds %v bytes "
    "(clients hold %v, the limit is %v)";
inline constexpr char kWriteQueueFull[] = "websocket: write queue full";

}  // namespace support::texts
