// The statistics counters of a session, one row each: the counter and the field of
// CRudpSession::_stStats that reports it. The enumeration, the reset and the copy into
// _stStats all come from this one list. The four queue rows are levels, not counts:
// they go down again as the queues empty.
#ifndef RUDP_BASE_COUNTERS_H
#define RUDP_BASE_COUNTERS_H

#define RUDP_STAT_COUNTERS(X)                       \
    X(kDatagramsSent, datagramsSent)                \
    X(kBytesSent, bytesSent)                        \
    X(kDatagramsReceived, datagramsReceived)        \
    X(kBytesReceived, bytesReceived)                \
    X(kFragmentsSent, fragmentsSent)                \
    X(kFragmentsResent, fragmentsResent)            \
    X(kAcksSent, acksSent)                          \
    X(kAcksReceived, acksReceived)                  \
    X(kDroppedMalformed, droppedMalformed)          \
    X(kDroppedForeign, droppedForeign)              \
    X(kDroppedOtherSession, droppedOtherSession)    \
    X(kDroppedOversized, droppedOversized)          \
    X(kDroppedFiltered, droppedFiltered)            \
    X(kMessagesSent, messagesSent)                  \
    X(kMessagesDelivered, messagesDelivered)        \
    X(kDroppedLate, droppedLate)                    \
    X(kSendQueueMessages, sendQueueMessages)        \
    X(kSendQueueBytes, sendQueueBytes)              \
    X(kReceiveQueueMessages, receiveQueueMessages)  \
    X(kReceiveQueueBytes, receiveQueueBytes)        \
    X(kSendQueueDropped, sendQueueDropped)          \
    X(kPackedMessagesSent, packedMessagesSent)      \
    X(kPackedMessagesReceived, packedMessagesReceived) \
    X(kDroppedAhead, droppedAhead)

// The counters by name, as every layer counts into them.
struct CStatCounters {
    enum Counter : int {
#define RUDP_STAT_COUNTER_NAME(name, field) name,
        RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_NAME)
#undef RUDP_STAT_COUNTER_NAME
        kCounters
    };
};

#endif  // RUDP_BASE_COUNTERS_H
