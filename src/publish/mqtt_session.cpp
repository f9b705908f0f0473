// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_session.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace duskel {
namespace {

// The constructor rounds the setting up to whole seconds and then clamps it between these two:
// 2500 ms becomes 3 s and then 5 s, while 90 000 ms stays 90 s.
constexpr std::chrono::seconds kLeastKeepAlive{5};       // libmosquitto refuses less
constexpr std::chrono::seconds kLongestKeepAlive{65535}; // the protocol's two bytes
// goodbye() gives queued messages at most five network rounds of 50 ms each, so about a quarter of
// a second, before it disconnects.
constexpr int kGoodbyeRounds = 5;
constexpr int kGoodbyeRoundMs = 50;

// mosquitto_lib_init runs once per process, however many sessions are built and on whatever
// threads.
void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

void MqttSession::Destroy::operator()(struct mosquitto *client) const { mosquitto_destroy(client); }

MqttSession::MqttSession(MqttSessionSetup setup, MqttHandlers handlers,
                         std::function<void(const std::string &)> report)
    : setup_(std::move(setup)), handlers_(std::move(handlers)), report_(std::move(report)),
      keepAlive_(std::clamp(std::chrono::ceil<std::chrono::seconds>(setup_.keepAlive), kLeastKeepAlive,
                            kLongestKeepAlive))
{
    initialiseLibrary();
}

MqttSession::~MqttSession() = default;

bool MqttSession::connect()
{
    // Any earlier client is dropped first, so each connect starts from a new client with
    // connected_ and refused_ cleared.
    close();
    // Clean session is the inverse of keepSession; this session is the library's user data, which
    // is how the static callbacks find it again.
    client_.reset(mosquitto_new(setup_.clientId.isEmpty() ? nullptr : setup_.clientId.constData(),
                                !setup_.keepSession, this));
    if (!client_) {
        report_("MQTT: cannot make a client");
        return false;
    }
    mosquitto *client = client_.get();
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client, &MqttSession::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttSession::onDisconnect);
    // A callback is installed only for a handler that is set, because onMessage, onPublish and
    // onSubscribe call their handler without checking it.
    if (handlers_.message)
        mosquitto_message_callback_set(client, &MqttSession::onMessage);
    if (handlers_.published)
        mosquitto_publish_callback_set(client, &MqttSession::onPublish);
    if (handlers_.subscribed)
        mosquitto_subscribe_callback_set(client, &MqttSession::onSubscribe);
    if (setup_.will)
        mosquitto_will_set(client, setup_.will->topic.constData(), int(setup_.will->payload.size()),
                           setup_.will->payload.constData(), 1, true);
    const MqttTarget &target = setup_.target;
    if (!target.user.isEmpty()) {
        const QByteArray user = target.user.toUtf8(), password = target.password.toUtf8();
        mosquitto_username_pw_set(client, user.constData(),
                                  target.password.isEmpty() ? nullptr : password.constData());
    }
    if (target.tls) {
        const QByteArray ca = target.caFile.toLocal8Bit();
        // Without a CA file, the system certificate directory is given as the CA path instead.
        mosquitto_tls_set(client, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    }
    const QByteArray host = target.host.toUtf8();
    // Success here means only that the request went out; the broker's answer arrives later, inside
    // loop(), through onConnect.
    const int rc = mosquitto_connect(client, host.constData(), target.port, int(keepAlive_.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = causeOf(rc);
        failed(why, "MQTT: cannot connect to " + mqttUrlText(target).toStdString() + ": " + why);
        close();
        return false;
    }
    return true;
}

bool MqttSession::loop(std::chrono::milliseconds timeout)
{
    const int rc = mosquitto_loop(client_.get(), int(timeout.count()), 1);
    // A refused connection can still let the library report success, so refused_ alone turns this
    // round into a failure.
    if (rc == MOSQ_ERR_SUCCESS && !refused_)
        return true;
    // A refusal was already reported with its reason in onConnect, so no second line goes out for
    // it.
    if (!refused_) {
        const std::string why = causeOf(rc);
        failed(why, "MQTT: " + mqttUrlText(setup_.target).toStdString() + " went away (" + why + ")");
    }
    // Closing also clears refused_, so the next connect() is judged afresh.
    close();
    return false;
}

bool MqttSession::publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid)
{
    return mosquitto_publish(client_.get(), mid, topic.constData(), int(payload.size()), payload.constData(), 1,
                             retain) == MOSQ_ERR_SUCCESS;
}

int MqttSession::subscribe(const QList<QByteArray> &topics)
{
    std::vector<char *> names;
    for (const QByteArray &topic : topics)
        names.push_back(const_cast<char *>(topic.constData()));
    int mid = 0;
    if (mosquitto_subscribe_multiple(client_.get(), &mid, int(names.size()), names.data(), 1, 0, nullptr) !=
        MOSQ_ERR_SUCCESS)
        return 0;
    return mid;
}

void MqttSession::goodbye()
{
    if (client_ && connected_) {
        // The loop stops early as soon as a round fails, for example when the connection has
        // already gone.
        for (int i = 0;
             i < kGoodbyeRounds && mosquitto_loop(client_.get(), kGoodbyeRoundMs, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
        mosquitto_disconnect(client_.get());
        // One more round lets the DISCONNECT packet itself go out before the client is destroyed.
        mosquitto_loop(client_.get(), kGoodbyeRoundMs, 1);
    }
    close();
}

void MqttSession::close()
{
    client_.reset();
    connected_ = false;
    refused_ = false;
}

std::string MqttSession::causeOf(int rc) const
{
    // A broker that stops answering (hung, or its host gone without a word) leaves the
    // connection open: only the keep-alive tells, and libmosquitto 2.0 has no text for it.
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "the broker did not answer within the keep-alive time of " + std::to_string(keepAlive_.count()) +
               " s";
    // errno is read straight after the library call that set it, before anything else can change
    // it.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

void MqttSession::failed(const std::string &cause, const std::string &line)
{
    // A line goes out only when failure_ takes this cause as new, so retries that fail for the
    // same reason stay quiet.
    if (failure_.isNew(cause))
        report_(line + setup_.failureNote);
}

void MqttSession::onConnect(struct mosquitto *, void *self, int rc)
{
    auto &session = *static_cast<MqttSession *>(self);
    if (rc != 0) {
        const std::string why = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        session.refused_ = true;
        session.failed(why, "MQTT: " + mqttUrlText(session.setup_.target).toStdString() + ": " + why);
        return;
    }
    // back is true only when a failure was reported before this connection; forgetting it lets the
    // next failure be reported again.
    const bool back = session.failure_.told();
    session.failure_.forget();
    session.connected_ = true;
    if (session.handlers_.connected)
        session.handlers_.connected(back);
}

void MqttSession::onDisconnect(struct mosquitto *, void *self, int)
{
    // Only the flag is cleared here; the caller learns of the loss from loop() returning false.
    static_cast<MqttSession *>(self)->connected_ = false;
}

void MqttSession::onMessage(struct mosquitto *, void *self, const mosquitto_message *message)
{
    // The payload is copied with its explicit length, since it may hold NUL bytes.
    static_cast<MqttSession *>(self)->handlers_.message(
        message->topic, QByteArray(static_cast<const char *>(message->payload), message->payloadlen));
}

void MqttSession::onPublish(struct mosquitto *, void *self, int mid)
{
    static_cast<MqttSession *>(self)->handlers_.published(mid);
}

void MqttSession::onSubscribe(struct mosquitto *, void *self, int mid, int count, const int *granted)
{
    // The broker answers 0x80 for a topic it refuses.
    static_cast<MqttSession *>(self)->handlers_.subscribed(
        mid, std::none_of(granted, granted + count, [](int qos) { return qos > 2; }));
}

} // namespace duskel
