// The bridge between the page and the shell, injected at document start into the main frame
// of every window. The shell prefixes it with the window's request token (__orvelToken);
// frames of other pages and message bodies never see it.
(function (token) {
  "use strict";
  const base = "orvel-ipc://ipc/";
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;

  async function send(command, text) {
    const answer = await fetch(base + command + "?t=" + token, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: text,
    });
    if (!answer.ok) {
      throw { code: "PERMISSION_DENIED", message: "bridge refused " + answer.status, details: null,
              retryable: false };
    }
    const reply = await answer.json();
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  const orvel = {
    op(id, input, idempotencyKey) {
      const args = { id: id, input: input === undefined ? null : input };
      if (idempotencyKey !== undefined) args.idempotencyKey = idempotencyKey;
      return send("op", JSON.stringify(args));
    },
    // Frames go to onFrame in order; the outcome arrives after the last of them.
    opStream(id, input, streamId, onFrame, fromSeq) {
      const channel = nextChannel++;
      const args = { id: id, input: input === undefined ? null : input, streamId: streamId,
                     channel: channel };
      if (fromSeq !== undefined && fromSeq !== null) args.fromSeq = fromSeq;
      return new Promise((resolve, reject) => {
        channels.set(channel, { frame: onFrame, resolve: resolve, reject: reject });
        send("op_stream", JSON.stringify(args)).catch((error) => {
          if (channels.delete(channel)) reject(error);
        });
      });
    },
    opCancel(streamId) {
      return send("op_cancel", JSON.stringify({ streamId: streamId }));
    },
    // A command with a body of the caller's own text, as it goes on the wire.
    raw(command, text) {
      return send(command, text);
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
  };

  const native = {
    frame(channel, envelope) {
      const open = channels.get(channel);
      if (open && open.frame) open.frame(envelope);
    },
    settle(channel, reply) {
      const open = channels.get(channel);
      if (!open) return;
      channels.delete(channel);
      if (reply.ok) open.resolve(reply.value); else open.reject(reply.error);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
  };

  Object.defineProperty(window, "orvel", { value: Object.freeze(orvel) });
  Object.defineProperty(window, "__orvelNative", { value: Object.freeze(native) });
})
