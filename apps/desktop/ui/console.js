// The operation console: every operation the main window may call (the table ops.js holds,
// generated from the registry and the contract when the application is built), an input box
// per call, the answer, error or stream frames as JSON, and the events the core sends.
// Nothing from an answer is ever parsed as markup: text goes in as text, and a message's
// sanitised HTML only into a sandboxed frame that runs no script.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const ops = Array.isArray(globalThis.orvelOps) ? globalThis.orvelOps : [];
  const byName = new Map(ops.map((op) => [op.name, op]));
  const pretty = (value) => JSON.stringify(value, null, 2);

  // ---- events ------------------------------------------------------------------------------

  const names = ["orvel://changed", "orvel://progress", "orvel://toast", "orvel://action",
                 "orvel://approval"];
  const kKept = 5000;   // events kept for the filter and bridgeTest
  const kShown = 200;   // lines the pane shows
  const received = [];
  let pagehides = 0;
  const box = $("events");
  // The display follows when the events pause (50 ms without one), and during a steady flow
  // once a second: each redraw of the window costs the shell's main thread a whole frame
  // (10-30 ms where it paints in software), and an event arriving meanwhile waits for it.
  // An event itself is only recorded when it comes.
  const pending = [];
  let timer = 0;
  let waiting = 0;

  // The topics an event is filed under: its name and the topics a change names.
  function topics(event) {
    const out = [event.name.replace("orvel://", "")];
    const p = event.payload;
    if (p && typeof p === "object") {
      for (const key of ["topic", "topics", "kind", "code", "phase"]) {
        const v = p[key];
        if (typeof v === "string") out.push(v);
        if (Array.isArray(v)) for (const t of v) if (typeof t === "string") out.push(t);
      }
    }
    return out;
  }
  function matches(event) {
    const want = $("event-filter").value.trim().toLowerCase();
    return !want || topics(event).some((t) => t.toLowerCase().includes(want));
  }
  function line(event) {
    const div = document.createElement("div");
    div.className = "event";
    div.textContent = event.name + " " + JSON.stringify(event.payload) + "\n";
    return div;
  }
  function trim() {
    while (box.childNodes.length > kShown) box.removeChild(box.lastChild);
  }
  function schedule() {
    const now = performance.now();
    if (!waiting) waiting = now;
    clearTimeout(timer);
    timer = setTimeout(paint, Math.max(0, Math.min(50, waiting + 1000 - now)));
  }
  function paint() {
    timer = 0;
    waiting = 0;
    // New lines only, newest first, not a rewrite of the whole pane.
    const fresh = document.createDocumentFragment();
    for (let i = pending.length - 1; i >= 0; --i) {
      if (matches(pending[i])) fresh.appendChild(line(pending[i]));
    }
    pending.length = 0;
    box.insertBefore(fresh, box.firstChild);
    trim();
    show();
  }
  function repaint() {
    box.textContent = "";
    const all = document.createDocumentFragment();
    let n = 0;
    for (let i = received.length - 1; i >= 0 && n < kShown; --i) {
      if (!matches(received[i])) continue;
      all.appendChild(line(received[i]));
      n += 1;
    }
    box.appendChild(all);
  }
  function show() {
    $("route").textContent = location.hash.slice(1) || "/";
    $("count").textContent = String(received.length);
  }
  function record(event) {
    received.push(event);
    if (received.length > kKept) received.splice(0, received.length - kKept);
    pending.push(event);
    schedule();
  }
  window.addEventListener("hashchange", show);
  window.addEventListener("pagehide", function () { pagehides += 1; });
  window.addEventListener("orvel:dock", function (e) { received.push({ name: "orvel:dock", payload: e.detail }); });
  $("event-filter").addEventListener("input", repaint);
  window.bridgeTest = {
    events: function () { return received.slice(); },
    pagehides: function () { return pagehides; },
    clear: function () {
      received.length = 0;
      pending.length = 0;
      clearTimeout(timer);
      timer = 0;
      waiting = 0;
      box.textContent = "";
      show();
    },
  };

  // ---- the operation list ------------------------------------------------------------------

  let current = null;
  const list = $("op-list");
  function fillList() {
    const want = $("op-filter").value.trim().toLowerCase();
    const rows = document.createDocumentFragment();
    let n = 0;
    for (const op of ops) {
      if (want && !op.name.toLowerCase().includes(want)) continue;
      const li = document.createElement("li");
      li.dataset.op = op.name;
      li.textContent = op.name;
      const kind = document.createElement("span");
      kind.className = "kind";
      kind.textContent = op.kind;
      li.appendChild(kind);
      if (current && current.name === op.name) li.className = "selected";
      rows.appendChild(li);
      n += 1;
    }
    list.textContent = "";
    list.appendChild(rows);
    $("op-count").textContent = String(n);
  }
  list.addEventListener("click", (e) => {
    const li = e.target.closest("li[data-op]");
    if (li) select(li.dataset.op);
  });
  $("op-filter").addEventListener("input", fillList);

  // Shows the operation with `input` in the box (its example when none is given, with the
  // ids of the mailbox met so far in place of its zeros). What the last call answered goes:
  // it was the answer of another operation.
  function select(name, input) {
    const op = byName.get(name);
    if (!op) return false;
    current = op;
    clearAnswer();
    $("op-name").textContent = op.name;
    $("op-name").title = op.name;
    $("op-meta").textContent = op.kind + " · scope " + op.scope + " · input " + op.input +
                               (op.mcpTool ? " · MCP tool " + op.mcpTool : "");
    $("op-description").textContent = op.description.trim();
    $("op-schema").textContent = pretty(op.schema);
    $("op-input").value = pretty(input === undefined ? withKnownIds(op.example) : input);
    for (const li of list.children) li.className = li.dataset.op === name ? "selected" : "";
    return true;
  }
  function clearAnswer() {
    $("result").textContent = "";
    $("frames").textContent = "";
    $("frame-count").textContent = "0";
    $("answer-kind").textContent = "";
    $("message-pane").hidden = true;
    $("secret").hidden = true;
    $("secret-text").textContent = "";
    notice("", "");
    if (!running) status("", "");
  }
  // A line beside the answer that a person should read: a warning, or what a send does next.
  function notice(kind, text) {
    const el = $("notice");
    el.dataset.kind = kind;
    el.className = "small " + (kind === "warning" ? "error" : kind === "sent" ? "ok" : "");
    el.textContent = text;
    el.hidden = !text;
  }

  // ---- shortcuts: they only fill the input box ---------------------------------------------

  // Ids met in answers, newest last, for the shortcuts that need one.
  const seen = { accountId: null, threadId: null, messageId: null, approvalId: null };
  function remember(value, depth) {
    if (depth > 12 || value === null || typeof value !== "object") return;
    if (Array.isArray(value)) {
      for (const v of value) remember(v, depth + 1);
      return;
    }
    for (const [key, v] of Object.entries(value)) {
      if (key in seen && (typeof v === "number" || typeof v === "string") && seen[key] === null) {
        seen[key] = v;
      }
      remember(v, depth + 1);
    }
  }
  function learn(name, value) {
    const fresh = { accountId: null, threadId: null, messageId: null, approvalId: null };
    const before = Object.assign({}, seen);
    Object.assign(seen, fresh);
    // Accounts name themselves by "id" (a listing, or the account just connected).
    if (name.startsWith("account.")) {
      const first = Array.isArray(value) ? value[0] : value;
      if (first && typeof first === "object" && typeof first.id === "number") {
        seen.accountId = first.id;
      }
    }
    remember(value, 0);
    for (const key of Object.keys(seen)) if (seen[key] === null) seen[key] = before[key];
  }
  // The connected accounts, asked of the core (an answer met earlier may be none, or stale).
  async function connectedAccounts() {
    try {
      const listed = await window.orvel.op("account.list", {});
      const accounts = listed && Array.isArray(listed.accounts) ? listed.accounts : [];
      return accounts.filter((a) => a && a.accountId !== undefined)
                     .map((a) => ({ accountId: a.accountId, address: String(a.address || "") }));
    } catch (e) {
      return seen.accountId === null ? [] : [{ accountId: seen.accountId, address: "" }];
    }
  }
  // An example with the ids met in answers in place of its empty ones.
  const idLists = { accountIds: "accountId", threadIds: "threadId", messageIds: "messageId" };
  function withKnownIds(value, depth) {
    if ((depth || 0) > 12 || value === null || typeof value !== "object") return value;
    if (Array.isArray(value)) return value.map((v) => withKnownIds(v, (depth || 0) + 1));
    const out = {};
    for (const [key, v] of Object.entries(value)) {
      const blank = v === 0 || v === "";
      if (key in seen && seen[key] !== null && blank) {
        out[key] = seen[key];
      } else if (key in idLists && seen[idLists[key]] !== null && Array.isArray(v) &&
                 v.length > 0 && v.every((x) => x === 0 || x === "")) {
        out[key] = v.map(() => seen[idLists[key]]);
      } else {
        out[key] = withKnownIds(v, (depth || 0) + 1);
      }
    }
    return out;
  }
  const shortcuts = [
    ["List threads", "thread.list", () => ({ scope: { type: "section", section: "all" }, limit: 50 })],
    ["Read a thread", "thread.get", () => ({ threadId: seen.threadId ?? 1 })],
    ["Show a message", "message.body", () => ({ messageId: seen.messageId ?? 1 })],
    ["Search", "search.query", () => ({ query: "invoice", limit: 20 })],
    ["Enable MCP", "settings.patch",
     () => ({ scope: { type: "global" }, changes: [{ key: "mcp.enabled", value: true }] })],
    ["Create an MCP client", "mcpClient.create", async () => {
      const accounts = await connectedAccounts();
      // Sends may go to the accounts' own domains, as a start the person can widen.
      const domains = [...new Set(accounts.map((a) => a.address.split("@")[1]).filter(Boolean))];
      return { name: "my assistant", kind: "claude_code", scopes: ["read", "draft", "send"],
               accountIds: accounts.map((a) => a.accountId),
               sendAllowlist: domains.map((d) => "@" + d) };
    }],
    // Only those still waiting, so that Approve one takes an id that can still be decided.
    ["Pending approvals", "approval.list", () => ({ status: "pending" })],
    ["Approve one", "approval.decide",
     () => ({ approvalId: seen.approvalId ?? "", decision: "approve" })],
    // The key orvel-fake-llm takes; a real provider's key goes in its place.
    ["Add an LLM provider key", "llm.setKey", () => ({ provider: "anthropic", key: "sk-ant-fake" })],
    ["Budget and usage", "llm.usage", () => ({})],
  ];
  for (const [label, name, input] of shortcuts) {
    if (!byName.has(name)) continue;
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = label;
    button.dataset.shortcut = name;
    button.addEventListener("click", () => {
      // The operation it fills in is shown in the list, whatever the filter held.
      $("op-filter").value = "";
      fillList();
      const fill = (value) => {
        select(name, value);
        $("shortcuts").dataset.filled = name;
      };
      // A shortcut that asks the core first fills the box once the answer is there.
      delete $("shortcuts").dataset.filled;
      const value = input();
      if (value && typeof value.then === "function") value.then(fill);
      else fill(value);
    });
    $("shortcuts").appendChild(button);
  }

  // ---- calls -------------------------------------------------------------------------------

  let streams = 0;
  let running = null;   // the stream id of the call under way, if it is a stream
  function status(state, text) {
    const el = $("call-status");
    el.dataset.state = state;
    el.className = "small " + (state === "error" ? "error" : state === "ok" ? "ok" : "");
    el.textContent = text;
  }
  // A switched-off feature's refusal says only that it is off: the console says which
  // setting turns it on.
  const switchedOff = {
    "ai is disabled for this account": "the setting ai.enabled (global or the account's)",
    "this AI feature is off in Settings":
        "the feature's ai.* setting (settings.get lists them, settings.patch turns one on)",
    "this quick action is switched off in Settings": "the setting ai.selectionActions",
    "the calendar's AI is off in Settings": "the setting calendar.ai.fromMail",
    "MCP access is turned off in orvel": "the setting mcp.enabled",
  };
  function settle(name, started, ok, value) {
    const ms = Math.round(performance.now() - started);
    running = null;
    $("cancel").disabled = true;
    $("call").disabled = false;
    $("answer-kind").textContent = ok ? "answer" : "error";
    $("result").textContent = pretty(value);
    if (ok) {
      status("ok", "ok in " + ms + " ms");
      learn(name, value);
      if (name === "message.body") render(value);
      showSecret(value);
      if (value && Array.isArray(value.warnings) && value.warnings.length) {
        notice("warning", "Warning: " + value.warnings.join("; "));
      }
      const limits = clientLimits(name, value);
      if (limits.length) notice("warning", "Warning: " + limits.join("; "));
      if (name === "approval.decide" && value && value.status === "approved" &&
          String(value.kind).includes("send")) {
        sending();
      }
    } else {
      const code = value && value.code ? value.code : "ERROR";
      const message = value && value.message ? value.message : String(value);
      const hint = switchedOff[message] ? "; turned on by " + switchedOff[message] : "";
      status("error", code + ": " + message + " (" + ms + " ms)" + hint);
    }
  }
  function call() {
    if (!current || !window.orvel) return;
    const name = current.name;
    const text = $("op-input").value;
    let input;
    try {
      input = JSON.parse(text);
    } catch (e) {
      status("error", "the input is not JSON: " + e.message);
      return;
    }
    clearAnswer();
    // The core says only that an input does not match; the page names the field first.
    const check = globalThis.orvelSchemaCheck;
    const refused = check && check(current.schema, input);
    if (refused) {
      status("error", "not sent: " + (refused.field || "the input") + " " + refused.reason);
      return;
    }
    const started = performance.now();
    $("call").disabled = true;
    if (current.kind === "stream") {
      streams += 1;
      const id = "console-" + Date.now().toString(36) + "-" + streams;
      running = id;
      $("cancel").disabled = false;
      status("running", "streaming as " + id);
      let frames = 0;
      window.orvel.opStream(name, input, id, (envelope) => {
        frames += 1;
        $("frame-count").textContent = String(frames);
        $("frames").textContent += "#" + envelope.seq + " " + pretty(envelope.frame) + "\n";
      }).then((value) => settle(name, started, true, value),
              (error) => settle(name, started, false, error));
      return;
    }
    status("running", "calling");
    // The text goes as typed, so that the core's strict reader sees it (a key given twice).
    window.orvel.raw("op", '{"id":' + JSON.stringify(name) + ',"input":' + text + "}")
      .then((value) => settle(name, started, true, value),
            (error) => settle(name, started, false, error));
  }
  $("call").addEventListener("click", call);
  $("cancel").addEventListener("click", () => {
    if (running) window.orvel.opCancel(running).catch(() => {});
  });

  // ---- what the person must see at once ---------------------------------------------------

  // A client minted so that it can see no account, or may send to no one, works but does
  // little: say so from the client the answer describes (the answer itself has no room for it).
  function clientLimits(name, value) {
    if (name !== "mcpClient.create" && name !== "mcpClient.rotateToken") return [];
    const client = value && value.client;
    if (!client || typeof client !== "object") return [];
    const out = [];
    if (Array.isArray(client.accountIds) && client.accountIds.length === 0) {
      out.push("this client can see no account: list_accounts answers nothing, search_mail " +
               "finds nothing and create_draft answers \"account not found\"; name the " +
               "accounts in accountIds (mcpClient.update changes them)");
    }
    const sends = Array.isArray(client.scopes) && client.scopes.includes("send");
    if (sends && Array.isArray(client.sendAllowlist) && client.sendAllowlist.length === 0) {
      out.push("the send allowlist is empty: request_send refuses every recipient; name " +
               "addresses or @domains in sendAllowlist");
    }
    return out;
  }

  // A token is shown this once: beside the Call button, not at the end of a long answer.
  function showSecret(value) {
    if (!value || typeof value !== "object" || typeof value.token !== "string") return;
    $("secret-text").textContent = value.token;
    $("secret").hidden = false;
    $("secret").scrollIntoView({ block: "nearest" });
  }

  // An approved send waits in the outbox for the undo window: say when it leaves, and when
  // the core reports it sent.
  const clock = (ms) => new Date(ms).toLocaleTimeString();
  let awaitingSend = false;
  function sending() {
    awaitingSend = true;
    notice("sending", "Approved: the mail waits in the outbox (compose.undoSendSeconds) " +
                      "before it leaves; orvel://toast \"toast.sent\" says when it is sent.");
    window.orvel.op("outbox.list", {}).then((listed) => {
      const items = listed && Array.isArray(listed.items) ? listed.items : [];
      const waiting = items.filter((i) => i.state === "holding" || i.state === "queued")
                           .sort((a, b) => b.createdAt - a.createdAt)[0];
      if (!waiting || !awaitingSend) return;
      const to = (waiting.to || []).map((t) => t.address || t.email || "").join(", ");
      notice("sending", "Approved: \u201c" + waiting.subject + "\u201d to " + to + " leaves at " +
                        clock(waiting.sendAt) + " (compose.undoSendSeconds); " +
                        "orvel://toast \"toast.sent\" says when it is sent.");
    }, () => {});
  }
  function sendSettled(payload) {
    if (!awaitingSend || !payload) return;
    const said = { "toast.sent": ["sent", "Sent at "],
                   "toast.sendFailed": ["warning", "The send failed at "],
                   "toast.sendUnknown": ["warning", "The send's outcome is unknown at "] };
    const words = said[payload.code];
    if (!words) return;
    awaitingSend = false;
    notice(words[0], words[1] + clock(Date.now()) + " (outbox.list shows it).");
  }

  // ---- a message as the shell shows it -----------------------------------------------------

  const escape = (s) => s.replace(/[&<>"']/g, (c) => "&#" + c.charCodeAt(0) + ";");
  function render(body) {
    if (!body || typeof body !== "object") return;
    const html = typeof body.html === "string" ? body.html
               : typeof body.text === "string" ? "<pre>" + escape(body.text) + "</pre>" : null;
    if (html === null) return;
    // The frame is sandboxed without scripts; its own policy also refuses every remote load.
    $("message-frame").srcdoc =
      '<!doctype html><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" ' +
      "content=\"default-src 'none'; img-src orvel-img: data:; style-src 'unsafe-inline'\">" +
      html;
    $("message-pane").hidden = false;
  }

  // ---- the runtime behind the bridge -------------------------------------------------------

  // The bridge answers even when the runtime did not start, each call then "runtime not
  // started"; why it did not, the shell hands the page when it builds the window. The header
  // says which it is, and why, so that a failed start never reads as a working one.
  function askRuntime() {
    const el = $("runtime");
    window.orvel.op("app.status", {}).then(() => {
      el.dataset.state = "running";
      el.className = "";
      el.textContent = "running";
    }, (error) => {
      const message = error && error.message ? error.message : String(error);
      const code = error && error.code ? error.code : "ERROR";
      const why = typeof window.__orvelStartFailure === "string" ? window.__orvelStartFailure : "";
      el.dataset.state = code === "INTERNAL" && message === "runtime not started"
                       ? "not-started" : "failing";
      el.className = "error";
      el.textContent = el.dataset.state !== "not-started" ? code + ": " + message
                     : why ? message + ": " + why : message;
    });
  }

  // ---- the database in the header ----------------------------------------------------------

  // What app.status says of the database file, read at start and again (at most once a
  // second) after each change of what it reads; a damaged file is said in the status's words.
  const kDamaged = "damaged: orvel reads on but writes nothing until a copy is restored";
  let databaseDue = 0;
  function readDatabase() {
    databaseDue = 0;
    window.orvel.op("app.status", {}).then((value) => {
      const issues = value && Array.isArray(value.issues) ? value.issues : [];
      const damaged = issues.find((issue) => issue.kind === "database_damaged");
      const el = $("database");
      el.textContent = !damaged ? "sound"
                     : damaged.action === "restore_copy"
                       ? kDamaged + " (quit, then start orvel with --restore-copy)"
                       : damaged.action === "clean_resync"
                         ? kDamaged + " (no copy: quit, then start orvel with --clean-resync)"
                         : kDamaged + " (no copy is in the backups folder)";
      el.className = damaged ? "error" : "";
      // The status's own disk issue: a write that failed for lack of space says it at once.
      const disk = issues.find((issue) => issue.kind === "disk_low");
      $("disk").textContent = disk ? "nearly full where orvel keeps its data: make room" : "";
      $("disk-row").hidden = !disk;
    }, () => { $("database").textContent = "unknown"; });
  }
  function databaseChanged(payload) {
    const topics = payload && Array.isArray(payload.topics) ? payload.topics : [];
    if (databaseDue || !topics.some((t) => t === "sync" || t === "account")) return;
    databaseDue = setTimeout(readDatabase, 1000);
  }

  // ---- start -------------------------------------------------------------------------------

  fillList();
  if (ops.length) select(ops[0].name);
  show();
  if (!window.orvel) {
    $("status").textContent = "missing";
    $("runtime").textContent = "unknown (no bridge)";
    return;
  }
  askRuntime();
  names.forEach(function (name) {
    window.orvel.listen(name, function (payload) { record({ name: name, payload: payload }); });
  });
  window.orvel.listen("orvel://changed", databaseChanged);
  window.orvel.listen("orvel://toast", sendSettled);
  readDatabase();
  $("status").textContent = "ready";
})();
