// The bridge between the page and the shell, injected at document start into the main frame
// of every window. The shell prefixes it with the window's request token (__orvelToken);
// frames of other pages and message bodies never see it.
//
// A child frame of the app's own origin could reach this frame's objects (parent.orvel), so
// no call goes out while the page holds one that can run script: only frames of another
// origin (a sandbox without allow-same-origin) or without script (a sandbox without
// allow-scripts, as set when the frame was added and never changed since) may stay. The
// functions the token passes through are taken before any page script runs.
(function (token) {
  "use strict";
  if (window.top !== window) return;
  const base = "orvel-ipc://ipc/";
  const fetchCall = window.fetch.bind(window);
  const responseOk = Object.getOwnPropertyDescriptor(Response.prototype, "ok").get;
  const responseJson = Response.prototype.json;
  const callOf = (f, self, ...args) => Reflect.apply(f, self, args);
  const getAttribute = Element.prototype.getAttribute;
  const hasAttribute = Element.prototype.hasAttribute;
  const frameElementOf = Object.getOwnPropertyDescriptor(window, "frameElement") ||
    Object.getOwnPropertyDescriptor(Window.prototype, "frameElement");
  const framesLength = Object.getOwnPropertyDescriptor(window, "length") ||
    Object.getOwnPropertyDescriptor(Window.prototype, "length");
  const tainted = new WeakSet();
  const scriptless = (element) => {
    if (!callOf(hasAttribute, element, "sandbox")) return false;
    const flags = String(callOf(getAttribute, element, "sandbox")).toLowerCase().split(/\s+/);
    return !flags.includes("allow-scripts");
  };
  const note = (records) => {
    for (const record of records) {
      if (record.type === "attributes") tainted.add(record.target);
      for (const node of record.addedNodes || []) {
        if (node.nodeType !== 1) continue;
        const found = [node, ...node.querySelectorAll("iframe,frame,object,embed")];
        for (const element of found) {
          if (/^(IFRAME|FRAME|OBJECT|EMBED)$/.test(element.nodeName) && !scriptless(element)) {
            tainted.add(element);
          }
        }
      }
    }
  };
  const watcher = new MutationObserver(note);
  watcher.observe(document, { subtree: true, childList: true, attributes: true,
                              attributeFilter: ["sandbox"] });
  // Whether a child frame of this origin that can run script is there now.
  const reachable = () => {
    note(watcher.takeRecords());
    const count = callOf(framesLength.get, window);
    for (let i = 0; i < count; i++) {
      const child = window[i];
      try {
        void child.document;
      } catch (e) {
        continue;  // another origin: it cannot reach this frame
      }
      let element = null;
      try {
        element = callOf(frameElementOf.get, child);
      } catch (e) {
        return true;
      }
      if (element === null || tainted.has(element) || !scriptless(element)) return true;
    }
    return false;
  };
  const refused = (why) => ({ code: "PERMISSION_DENIED", message: why, details: null,
                              retryable: false });
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;

  async function send(command, text) {
    if (reachable()) throw refused("bridge closed while the page holds a same-origin frame");
    const answer = await fetchCall(base + command + "?t=" + token, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: text,
    });
    if (!callOf(responseOk, answer)) throw refused("bridge refused " + answer.status);
    const reply = await callOf(responseJson, answer);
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
