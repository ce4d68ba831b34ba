/*
 * Defines the typed command methods of ForwardingClient. Each one passes its arguments unchanged
 * to the wrapped Client and returns that client's result. Nothing is added around the call: no
 * locking, retries, checks or conversion. Timeouts, errors, nil handling and thread safety are
 * therefore exactly those of the wrapped ServerClient or ClusterClient. Pipeline and TxPipeline
 * return the wrapped client's pipeliner as it is, so commands queued there never pass through the
 * wrapper.
 */
#include "lib/redisdb/redis_client.h"

// Both wrappers only forward: the wrapped clients hold all the state.

namespace quillon::redisdb::internal {

template <typename W>
IntCmd ForwardingClient<W>::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return Client->Del(ctx, keys);
}
template <typename W>
IntCmd ForwardingClient<W>::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return Client->Exists(ctx, keys);
}
template <typename W>
StringCmd ForwardingClient<W>::Get(const Context& ctx, std::string_view key) {
  return Client->Get(ctx, key);
}
template <typename W>
IntCmd ForwardingClient<W>::HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return Client->HDel(ctx, key, fields);
}
template <typename W>
StringCmd ForwardingClient<W>::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  return Client->HGet(ctx, key, field);
}
template <typename W>
StringStringMapCmd ForwardingClient<W>::HGetAll(const Context& ctx, std::string_view key) {
  return Client->HGetAll(ctx, key);
}
template <typename W>
SliceCmd ForwardingClient<W>::HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return Client->HMGet(ctx, key, fields);
}
template <typename W>
BoolCmd ForwardingClient<W>::HMSet(const Context& ctx, std::string_view key,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
  return Client->HMSet(ctx, key, values);
}
template <typename W>
IntCmd ForwardingClient<W>::HSet(const Context& ctx, std::string_view key,
                                 const std::vector<std::pair<std::string, std::string>>& values) {
  return Client->HSet(ctx, key, values);
}
template <typename W>
BoolCmd ForwardingClient<W>::HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                                    std::string_view value) {
  return Client->HSetNX(ctx, key, field, value);
}
template <typename W>
std::unique_ptr<Pipeliner> ForwardingClient<W>::Pipeline() {
  return Client->Pipeline();
}
template <typename W>
StatusCmd ForwardingClient<W>::Set(const Context& ctx, std::string_view key, std::string_view value,
                                   int64_t expiration_ms) {
  // expiration_ms is passed as given, so what zero or a negative value means is decided by the
  // wrapped client.
  return Client->Set(ctx, key, value, expiration_ms);
}
template <typename W>
BoolCmd ForwardingClient<W>::SetNX(const Context& ctx, std::string_view key, std::string_view value,
                                   int64_t expiration_ms) {
  return Client->SetNX(ctx, key, value, expiration_ms);
}
template <typename W>
std::unique_ptr<Pipeliner> ForwardingClient<W>::TxPipeline() {
  return Client->TxPipeline();
}
template <typename W>
Error ForwardingClient<W>::Close() {
  return Client->Close();
}

// Explicit instantiation compiles every member defined in this file for the two wrapped types.
// Other files can then call them without seeing these definitions, and no other type argument gets
// them.
template class ForwardingClient<ServerClient>;
template class ForwardingClient<ClusterClient>;

}  // namespace quillon::redisdb::internal
