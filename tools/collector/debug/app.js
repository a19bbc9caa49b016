// The collector's debug view: what the library sent, as it arrives. Everything the page shows
// comes from the collector's /_debug/ API and is written as text, never as markup.
//
// An application that logs in bursts can send thousands of requests a second, so the page works
// incrementally and within bounds:
// - it keeps at most what the collector keeps (its latest 2000 requests), and each view draws a
//   bounded part of that: the timeline one row per kept request, the events view the latest
//   events (so many per session, so many in all), the others view the latest 100;
// - new requests are appended to the views, older rows and events removed as new ones come;
//   the whole view is drawn again only when a filter changes;
// - the views are drawn at a pace: the timeline, the others view and the chart at most every
//   250 ms, the events view (whose latest events all change in a burst) at most every second,
//   each time with everything that came meanwhile;
// - the chart is drawn from per-second counts kept for its two-minute window only;
// - it reads the log a page of about 2 MB at a time, an entry a line, with at most one read in
//   flight; the collector's notifications only say how far to read;
// - work on the main thread runs in slices of a few milliseconds, so that the browser paints and
//   answers input in between (window.debugViewStats records how long each slice took).
'use strict';

const KEPT_REQUESTS = 2000;          // what the collector keeps (DebugLog::kMaxEntries)
const TIMELINE_ROWS = 2000;
const BLOCK_ROWS = 20;
const FIRST_ROWS = 100;              // rows drawn before the others when every view is drawn again
const EVENTS_PER_SESSION = 100;
const EVENT_NODES = 500;
const OTHER_LINES = 100;
const CHART_SECONDS = 120;
const ROWS_EVERY_MS = 250;           // the timeline and the others view drawn at most this often
const EVENTS_EVERY_MS = 1000;        // the events view drawn at most this often
const PAGE_BYTES = 2 * 1024 * 1024;   // what one read of the log should bring, about
const PAGE_MAX = 500;                // the collector's own limit
const SLICE_MS = 5;                  // main-thread work before giving the browser its turn

const $ = (id) => document.getElementById(id);

const state = {
  records: [],                       // kept requests, oldest first (see recordOf)
  bySeq: new Map(),
  latest: 0,                         // the newest number read
  announced: 0,                      // the newest number the collector told of
  reading: false,
  readsAtOnce: 0,                    // reads of the log in flight
  readAgain: false,
  pageSize: 20,                      // entries to ask for at once (see readPage)
  generation: 0,                     // counts clears: a read begun before one is dropped
  filter: { endpoint: '', user: '', event: '' },
  matched: 0,                        // kept requests that pass the filters
};

// What the views hold, all made again when a filter changes.
const view = {
  rows: [],                          // records with a timeline row, oldest first
  blocks: [],                        // the timeline's blocks of rows, newest first (see addRow)
  placeholder: null,                 // the timeline's "No requests yet." 
  others: [],                        // records with a line in the others view, oldest first
  users: new Map(),                  // user -> { node, sessions: Map(session -> group) }
  groups: new Map(),                 // sessionKeyOf -> its group
  sessionTotals: new Map(),          // user + '\n' + session -> events that pass the filters
  shown: [],                         // event items in the order they were added (see showingEvents)
  shownHead: 0,
  shownLive: 0,
};

// Requests that pass the filters and wait to be drawn, oldest first, and the pace of drawing.
const pending = {
  rows: [],                          // for the timeline and the others view
  events: [],                        // for the events view
  rowsAt: -Infinity,                 // when each was last drawn (performance.now())
  eventsAt: -Infinity,
  timer: 0,
  drawing: false,
};

// How the page's work went, for whoever wants to know (the browser test reads it).
const stats = {
  slices: 0,                         // pieces of main-thread work run (slices, page reads, charts)
  longestSliceMs: 0,                 // the longest of them
  pages: 0,                          // pages of the log read
  mostReadsAtOnce: 0,                // reads of the log in flight at once, at most
};
window.debugViewStats = stats;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// One formatter for all (toLocaleTimeString makes one each time, which a burst of rows feels).
const clock = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });

function timeText(milliseconds) {
  const date = new Date(milliseconds);
  return clock.format(date) + '.' + String(date.getMilliseconds()).padStart(3, '0');
}

function answerText(answer) {
  if (answer.connection === 'drop') return 'dropped';
  if (answer.connection === 'truncate') return String(answer.status) + ' cut short';
  return String(answer.status);
}

function failed(answer) {
  return answer.connection !== 'answer' || answer.status < 200 || answer.status >= 300;
}

function setStatus(kind, text) {
  const status = $('status');
  status.className = 'status ' + kind;
  status.textContent = text;
}

// ---- Work in slices ------------------------------------------------------------------------
// A job is a generator that yields after each small step. Jobs run one after another, each
// step in order; a slice ends once SLICE_MS have passed, and the next slice runs in the next
// frame, so that the browser draws what one slice changed before the next one changes more.

const work = { jobs: [], running: false, turn: 0, channel: new MessageChannel() };
work.channel.port1.onmessage = () => runSlice();

// `drawing`: the job changes what the page shows, and its slices go one a frame; other jobs'
// slices follow one another as tasks.
function runJob(job, drawing) {
  return new Promise((resolve, reject) => {
    work.jobs.push({ job, drawing, resolve, reject });
    if (!work.running) {
      work.running = true;
      nextSlice();
    }
  });
}

function runSlice() {
  const started = performance.now();
  while (work.jobs.length > 0 && performance.now() - started < SLICE_MS) {
    const current = work.jobs[0];
    let finished;
    try {
      finished = current.job.next().done;
    } catch (error) {
      work.jobs.shift();
      current.reject(error);
      continue;
    }
    if (finished) {
      work.jobs.shift();
      current.resolve();
    }
  }
  noteSlice(performance.now() - started);
  if (work.jobs.length > 0) nextSlice();
  else work.running = false;
}

// A hidden page gets no frames; it draws nothing either, so it works on in plain tasks (and a
// page hidden while it waits for a frame goes on after a while all the same).
function nextSlice() {
  if (!work.jobs[0].drawing || document.visibilityState !== 'visible') {
    work.channel.port2.postMessage(null);
    return;
  }
  const turn = ++work.turn;
  const run = () => {
    if (work.turn !== turn) return;
    work.turn += 1;
    runSlice();
  };
  requestAnimationFrame(run);
  setTimeout(run, 250);
}

function noteSlice(milliseconds) {
  stats.slices += 1;
  stats.longestSliceMs = Math.max(stats.longestSliceMs, milliseconds);
}

// ---- Reading the log -----------------------------------------------------------------------

// The collector says how far its log goes; reading catches up with it.
function announce(latest) {
  if (Number.isFinite(latest)) state.announced = Math.max(state.announced, latest);
  if (state.reading) { state.readAgain = true; return; }
  read();
}

// Reads the entries above `since`, about PAGE_BYTES of them, as lines: each entry is read from
// its own line later, a few at a step (see taking), however many came.
async function readPage(since) {
  let text;
  state.readsAtOnce += 1;
  stats.mostReadsAtOnce = Math.max(stats.mostReadsAtOnce, state.readsAtOnce);
  try {
    const response = await fetch('/_debug/requests?format=lines&since=' + since + '&limit=' + state.pageSize,
                                 { cache: 'no-store' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    text = await response.text();
  } finally {
    state.readsAtOnce -= 1;
  }
  const started = performance.now();
  const lines = text.split('\n').filter((line) => line.length > 0);
  const latest = Number(JSON.parse(lines.shift()).latest);
  // The newest one now, to know where the next page begins.
  const last = lines.length > 0 ? JSON.parse(lines[lines.length - 1]) : null;
  noteSlice(performance.now() - started);
  stats.pages += 1;
  if (lines.length > 0) {
    const perRequest = text.length / lines.length;
    state.pageSize = Math.max(1, Math.min(PAGE_MAX, Math.floor(PAGE_BYTES / perRequest)));
  }
  return { latest, lines, lastSeq: last ? Number(last.seq) : 0 };
}

// Reads until the page has what the collector told of. One read is in flight at a time: the
// next page is asked for while the one before is taken in.
async function read() {
  state.reading = true;
  const begin = () => {
    const page = readPage(state.latest);
    page.catch(() => {});  // a read left behind by an error fails unheard
    return { generation: state.generation, since: state.latest, page };
  };
  try {
    let next = begin();
    while (next) {
      const current = next;
      next = null;
      state.readAgain = false;
      const page = await current.page;
      if (current.generation !== state.generation || current.since !== state.latest) {
        next = begin();  // cleared meanwhile: read again
        continue;
      }
      if (page.latest < state.latest) {
        // The collector started again and counts from one: what the page holds is gone.
        state.latest = 0;
        state.announced = page.latest;
        await runJob(clearing(), true);
        next = begin();
        continue;
      }
      const since = state.latest;
      const got = page.lines.length > 0;
      state.latest = got ? Math.max(state.latest, page.lastSeq) : Math.max(state.latest, page.latest);
      const more = got && state.latest < page.latest;
      if (more || state.latest < state.announced) next = begin();
      if (got) await runJob(taking(page.lines, since), false);
      if (!next && (state.readAgain || state.latest < state.announced)) next = begin();
    }
  } catch (error) {
    setStatus('down', 'not reachable');
  } finally {
    state.reading = false;
  }
}

function listen() {
  if (!window.EventSource) { setInterval(() => announce(NaN), 1000); return; }
  const stream = new EventSource('/_debug/stream');
  stream.onopen = () => setStatus('live', 'live');
  stream.onmessage = (message) => announce(Number(message.data));
  stream.onerror = () => setStatus('down', 'reconnecting');
}

// ---- Requests as the page keeps them ---------------------------------------------------------

function bodyOf(entry) {
  return entry.body && typeof entry.body === 'object' ? entry.body : {};
}

function eventsOf(body) {
  return Array.isArray(body.events) ? body.events.filter((e) => e && typeof e === 'object') : [];
}

// The same text for the same name, so that the names of many requests' events take the room
// of the few there are.
const internedNames = new Map();
function interned(text) {
  const known = internedNames.get(text);
  if (known !== undefined) return known;
  if (internedNames.size >= 10000) internedNames.clear();
  internedNames.set(text, text);
  return text;
}

// What the page keeps of a request: the line it came as, read again for what is drawn of its
// body, and the little that the views and the filters need. The body's tree is let go: the
// browser then holds a string for each request rather than thousands of objects, and its
// garbage collector has that much less to go through.
function recordOf(entry, line) {
  const body = bodyOf(entry);
  delete entry.body;
  delete entry.bodyText;
  return {
    entry,                           // without its body
    line,
    names: eventsOf(body).map((e) => interned(String(e.name ?? ''))),  // its events' names
    // Events count once: a request sent again is in the timeline but not among the events.
    counted: entry.endpoint === 'logEvents' && !entry.duplicateOf,
    userId: String(body.userId ?? ''),
    user: String(body.userId ?? '(no user)'),
    session: String(body.sessionId ?? '(no session)'),
    matched: false,
    matchedEvents: 0,                // its events that pass the event name filter
    row: null,
    block: null,                     // the timeline's block that holds the row
    items: [],                       // its events in the events view
    other: null,                     // its line in the others view
  };
}

function readFilters() {
  return { endpoint: $('filter-endpoint').value, user: $('filter-user').value.trim(), event: $('filter-event').value.trim() };
}

// The whole entry, body and all, read again from its line.
function fullEntry(record) {
  return JSON.parse(record.line);
}

function applyFilter(record, f) {
  const entry = record.entry;
  record.matched =
      !(f.endpoint && entry.endpoint !== f.endpoint) &&
      !(f.user && !record.userId.includes(f.user)) &&
      !(f.event && !record.names.some((name) => name.includes(f.event)));
  record.matchedEvents = !record.matched || !record.counted ? 0
      : f.event ? record.names.filter((name) => name.includes(f.event)).length : record.names.length;
  return record.matched;
}

function sessionKeyOf(record) {
  return record.user + '\n' + record.session;
}

// New requests from the collector, oldest first, a line of JSON each; those numbered `since` or
// below are had already.
function* taking(lines, since) {
  const added = [];
  for (const line of lines) {
    const entry = JSON.parse(line);
    if (!(entry.seq > since)) continue;
    since = entry.seq;
    const record = recordOf(entry, line);
    state.records.push(record);
    state.bySeq.set(entry.seq, record);
    chartCount(record);
    if (applyFilter(record, state.filter)) {
      state.matched += 1;
      countSession(record, +1);
      added.push(record);
    }
    while (state.records.length > KEPT_REQUESTS) forget(state.records.shift());
    yield;
  }
  toDraw(added);
}

// A request the page no longer keeps leaves every view.
function forget(record) {
  record.forgotten = true;
  state.bySeq.delete(record.entry.seq);
  if (record.matched) {
    state.matched -= 1;
    countSession(record, -1);
  }
  if (record.row) removeRow(record);
  for (const item of record.items) if (!item.gone) removeEvent(item);
  if (record.other) {
    record.other.remove();
    record.other = null;
    view.others.splice(view.others.indexOf(record), 1);
  }
}

function countSession(record, sign) {
  if (record.matchedEvents === 0) return;
  const key = sessionKeyOf(record);
  const total = (view.sessionTotals.get(key) ?? 0) + sign * record.matchedEvents;
  if (total > 0) view.sessionTotals.set(key, total);
  else view.sessionTotals.delete(key);
  const group = view.groups.get(key);
  if (group) group.dirty = true;
}

// ---- Drawing at a pace -----------------------------------------------------------------------

// Requests that pass the filters, oldest first, to be drawn.
function toDraw(records) {
  if (records.length === 0) return;
  pending.rows.push(...records);
  pending.events.push(...records.filter((r) => r.matchedEvents > 0));
  // What would only be removed again needn't wait (the lists stay bounded while drawing waits).
  for (const list of ['rows', 'events']) {
    if (pending[list].length > 2 * KEPT_REQUESTS) pending[list] = pending[list].filter((r) => !r.forgotten);
  }
  scheduleDrawing();
}

function scheduleDrawing() {
  if (pending.timer || pending.drawing) return;
  const due = Math.min(pending.rows.length > 0 ? pending.rowsAt + ROWS_EVERY_MS : Infinity,
                       pending.events.length > 0 ? pending.eventsAt + EVENTS_EVERY_MS : Infinity);
  if (due === Infinity) return;
  pending.timer = setTimeout(() => {
    pending.timer = 0;
    pending.drawing = true;
    runJob(drawing(), true).finally(() => {
      pending.drawing = false;
      scheduleDrawing();
    });
  }, Math.max(0, due - performance.now()));
}

// Draws what waits, into each view whose time has come.
function* drawing() {
  const now = performance.now();
  if (pending.rows.length > 0 && now >= pending.rowsAt + ROWS_EVERY_MS) {
    const records = pending.rows.filter((r) => !r.forgotten);
    pending.rows = [];
    pending.rowsAt = now;
    yield* showingRows(records.slice(-TIMELINE_ROWS));
    yield* showingOthers(records.filter((r) => r.entry.endpoint !== 'logEvents' && !r.entry.duplicateOf).slice(-OTHER_LINES));
  }
  if (pending.events.length > 0 && now >= pending.eventsAt + EVENTS_EVERY_MS) {
    const records = pending.events.filter((r) => !r.forgotten);
    pending.events = [];
    pending.eventsAt = now;
    yield* showingEvents(records);
  }
  updateCount();
  updateHeadings();
  updateEmpty();
  requestChart();
}

function updateCount() {
  const total = state.records.length;
  $('count').textContent = total + ' requests' + (state.matched !== total ? ', ' + state.matched + ' shown' : '');
}

// ---- The timeline --------------------------------------------------------------------------

// The timeline is no table to the browser's layout (see app.css), so its parts say what they are.
function timelineRow(record) {
  const entry = record.entry;
  const row = element('tr', 'request');
  row.setAttribute('role', 'row');
  row.dataset.seq = entry.seq;
  row.dataset.endpoint = entry.endpoint || '';
  row.dataset.status = answerText(entry.answer);
  if (entry.idempotencyId) row.dataset.idempotencyId = entry.idempotencyId;
  if (entry.duplicateOf) row.dataset.duplicateOf = entry.duplicateOf;
  row.append(element('td', 'seq', String(entry.seq)), element('td', 'time', timeText(entry.time)),
             element('td', 'endpoint', entry.endpoint || entry.method + ' ' + entry.path),
             element('td', 'answer ' + (failed(entry.answer) ? 'failed' : 'ok'),
                     answerText(entry.answer) + (entry.answer.delayMs ? ' after ' + entry.answer.delayMs + ' ms' : '')),
             element('td', 'size', entry.size + ' B'));
  const notes = element('td', 'notes');
  row.append(notes);
  for (const cell of row.cells) cell.setAttribute('role', 'cell');
  if (entry.duplicateOf) notes.append(element('span', 'duplicate', 'sent again: duplicate of #' + entry.duplicateOf));
  const events = record.names.length;
  if (events) notes.append(document.createTextNode(' ' + events + (events === 1 ? ' event' : ' events')));
  return row;
}

// The rows go in blocks of BLOCK_ROWS (a tbody each, newest first), which the browser lays out
// and draws only when they are in sight. They are made a few at a step and go into the page in
// one step, so that the browser lays the timeline out once for them.
function* showingRows(records) {
  const rows = [];
  for (let i = 0; i < records.length; i++) {
    rows.push(timelineRow(records[i]));
    if (i % 10 === 9) yield;
  }
  if (records.length > 0 && view.placeholder) {
    view.placeholder.remove();
    view.placeholder = null;
  }
  // Into the page in one step; into detached elements (see redrawing) a few at a step.
  const detached = !roots.timeline.isConnected;
  for (let i = 0; i < records.length; i++) {
    addRow(records[i], rows[i]);
    view.rows.push(records[i]);
    if (detached && i % 100 === 99) yield;
  }
  while (view.rows.length > TIMELINE_ROWS) removeRow(view.rows[0]);
}

function blockNode() {
  const node = element('tbody', 'block');
  node.setAttribute('role', 'rowgroup');
  return node;
}

// The row of the newest request so far, at the top.
function addRow(record, row) {
  let block = view.blocks[0];
  if (!block || block.count >= BLOCK_ROWS) {
    block = { node: blockNode(), count: 0 };
    const newest = view.blocks[0];
    roots.timeline.insertBefore(block.node, newest ? newest.node : null);
    view.blocks.unshift(block);
  }
  record.row = row;
  record.block = block;
  block.node.prepend(row);
  block.count += 1;
}

// The row of a request older than those shown, at the bottom.
function addOlderRow(record, row) {
  let block = view.blocks[view.blocks.length - 1];
  if (!block || block.count >= BLOCK_ROWS) {
    block = { node: blockNode(), count: 0 };
    roots.timeline.append(block.node);
    view.blocks.push(block);
  }
  record.row = row;
  record.block = block;
  block.node.append(row);
  block.count += 1;
}

function removeRow(record) {
  const next = record.row.nextElementSibling;
  if (next && next.classList.contains('details')) next.remove();
  record.row.remove();
  record.row = null;
  const block = record.block;
  record.block = null;
  block.count -= 1;
  if (block.count === 0) {
    block.node.remove();
    view.blocks.splice(view.blocks.lastIndexOf(block), 1);
  }
  const at = view.rows[0] === record ? 0 : view.rows.indexOf(record);
  view.rows.splice(at, 1);
}

function toggleDetails(row, entry) {
  const next = row.nextElementSibling;
  if (next && next.classList.contains('details')) { next.remove(); return; }
  const details = element('tr', 'details');
  details.setAttribute('role', 'row');
  const cell = element('td');
  cell.setAttribute('role', 'cell');
  cell.colSpan = 6;
  const text = entry.body !== undefined ? JSON.stringify(entry.body, null, 2) : (entry.bodyText ?? '(no body)');
  cell.append(element('pre', '', (entry.idempotencyId ? 'idempotencyId ' + entry.idempotencyId + '\n' : '') + text));
  details.append(cell);
  row.after(details);
}

// ---- Events by user and session ------------------------------------------------------------

function parameterValue(parameter) {
  if (!parameter || typeof parameter !== 'object') return String(parameter);
  switch (parameter.dataType) {
    case 'Number': return String(parameter.numberValue);
    case 'Boolean': return String(parameter.booleanValue);
    default: return String(parameter.stringValue ?? '');
  }
}

function parameterChip(parameter) {
  const chip = element('span', 'param');
  chip.dataset.type = parameter.dataType || '';
  chip.dataset.name = parameter.attributeName || '';
  chip.append(document.createTextNode((parameter.attributeName ?? '?') + ': ' + parameterValue(parameter)),
              element('span', 'type', parameter.dataType || '?'));
  return chip;
}

function eventNode(event) {
  const node = element('div', 'event');
  node.dataset.name = String(event.name ?? '');
  node.append(element('span', 'name', String(event.name ?? '?')), element('span', 'when', String(event.loggedAtTime ?? '')));
  const parameters = element('div', 'params');
  for (const parameter of Array.isArray(event.parameters) ? event.parameters : []) {
    if (parameter && typeof parameter === 'object') parameters.append(parameterChip(parameter));
  }
  node.append(parameters);
  return node;
}

// The session's group, made (after the others) when it has no events shown yet.
function groupOf(record) {
  const user = record.user;
  const session = record.session;
  let owner = view.users.get(user);
  if (!owner) {
    owner = { name: user, node: element('div', 'user'), sessions: new Map() };
    owner.node.dataset.user = user;
    owner.node.append(element('h3', '', 'User ' + user));
    roots.events.append(owner.node);
    view.users.set(user, owner);
  }
  let group = owner.sessions.get(session);
  if (!group) {
    group = { owner, name: session, key: user + '\n' + session, node: element('div', 'session'),
              heading: element('h4'), items: [], dirty: true };
    group.node.append(group.heading);
    owner.node.append(group.node);
    owner.sessions.set(session, group);
    view.groups.set(group.key, group);
  }
  return group;
}

// The latest events of these requests that pass the filters, as {record, index} (of the events
// in its body): at most EVENTS_PER_SESSION for a session, EVENT_NODES in all (the older ones
// would go as soon as they came).
function latestEvents(records, f) {
  const picked = [];
  const perSession = new Map();
  for (let i = records.length - 1; i >= 0 && picked.length < EVENT_NODES; i--) {
    const record = records[i];
    if (record.matchedEvents === 0) continue;
    const key = sessionKeyOf(record);
    let count = perSession.get(key) ?? 0;
    for (let j = record.names.length - 1; j >= 0 && count < EVENTS_PER_SESSION && picked.length < EVENT_NODES; j--) {
      if (f.event && !record.names[j].includes(f.event)) continue;
      picked.push({ record, index: j });
      count += 1;
    }
    perSession.set(key, count);
  }
  return picked.reverse();
}

// The events' nodes are made a few at a step (their requests' bodies read again, each once) and
// go into the page in one step, so that the browser lays the view out once for them.
function* showingEvents(records) {
  const picked = latestEvents(records, state.filter);
  const nodes = [];
  let events = null;
  for (let i = 0; i < picked.length; i++) {
    const { record, index } = picked[i];
    if (i === 0 || picked[i - 1].record !== record) events = eventsOf(bodyOf(fullEntry(record)));
    nodes.push(eventNode(events[index]));
    if (i % 25 === 24) yield;
  }
  const detached = !roots.events.isConnected;
  for (let i = 0; i < picked.length; i++) {
    const { record } = picked[i];
    if (detached && i % 100 === 99) yield;
    if (record.forgotten) continue;
    const group = groupOf(record);
    const item = { node: nodes[i], group, record, gone: false };
    group.node.append(item.node);
    group.items.push(item);
    record.items.push(item);
    view.shown.push(item);
    view.shownLive += 1;
    while (group.items.length > EVENTS_PER_SESSION) removeEvent(group.items[0]);
    while (view.shownLive > EVENT_NODES) {
      const oldest = view.shown[view.shownHead++];
      if (!oldest.gone) removeEvent(oldest);
    }
    if (view.shownHead > 4 * EVENT_NODES) {
      view.shown = view.shown.slice(view.shownHead);
      view.shownHead = 0;
    }
  }
  updateHeadings();
}

function removeEvent(item) {
  item.gone = true;
  item.node.remove();
  view.shownLive -= 1;
  const group = item.group;
  group.items.splice(group.items[0] === item ? 0 : group.items.indexOf(item), 1);
  if (group.items.length === 0) {
    group.node.remove();
    group.owner.sessions.delete(group.name);
    view.groups.delete(group.key);
    if (group.owner.sessions.size === 0) {
      group.owner.node.remove();
      view.users.delete(group.owner.name);
    }
  }
}

function updateHeadings() {
  for (const group of view.groups.values()) {
    if (!group.dirty) continue;
    group.dirty = false;
    group.heading.textContent = 'Session ' + group.name + ' (' + (view.sessionTotals.get(group.key) ?? 0) + ')';
  }
}

// ---- The other requests, one readable line each --------------------------------------------

function describe(entry) {
  const body = entry.body && typeof entry.body === 'object' ? entry.body : {};
  switch (entry.endpoint) {
    case 'authenticateUser':
      return 'user ' + (body.userId ?? '?') + ' (' + (body.loginMechanism ?? '?') + ')' +
             (body.lastLoggedInUserId ? ', before: ' + body.lastLoggedInUserId : '');
    case 'logUserAttributes':
      return (Array.isArray(body.userAttributes) ? body.userAttributes : []).map((a) => (a.name ?? '?') + ' = ' + parameterValue(a) + ' (' + (a.dataType ?? '?') + ')').join(', ');
    case 'logDeviceAttributes':
      return Object.entries(body.deviceAttributes && typeof body.deviceAttributes === 'object' ? body.deviceAttributes : {}).map(([k, v]) => k + ': ' + v).join(', ');
    case 'newDeviceToken':
      return 'token ' + (body.deviceToken ?? '?') + ' for user ' + (body.userId ?? '?');
    case 'acknowledgePushNotification':
      return 'notification ' + (body.notificationId ?? '?') + ' acknowledged';
    default:
      return entry.body !== undefined ? JSON.stringify(entry.body) : (entry.bodyText ?? '');
  }
}

function* showingOthers(records) {
  const root = roots.others;
  for (const record of records) {
    if (record.forgotten) continue;
    const entry = record.entry;
    const line = element('div', 'other');
    line.dataset.endpoint = entry.endpoint || '';
    line.append(element('span', 'kind', entry.endpoint || entry.path), document.createTextNode(describe(fullEntry(record))));
    root.prepend(line);  // newest first
    record.other = line;
    view.others.push(record);
    while (view.others.length > OTHER_LINES) {
      const oldest = view.others.shift();
      oldest.other.remove();
      oldest.other = null;
    }
    yield;
  }
}

// "Nothing yet" where a view is empty.
function updateEmpty() {
  if (view.rows.length === 0 && !view.placeholder) {
    view.placeholder = element('tbody');
    const row = view.placeholder.insertRow();
    row.className = 'empty-row';
    const cell = element('td', 'empty', 'No requests yet.');
    cell.colSpan = 6;
    row.append(cell);
    roots.timeline.append(view.placeholder);
  } else if (view.rows.length > 0 && view.placeholder) {
    view.placeholder.remove();
    view.placeholder = null;
  }
  for (const [id, text] of [['events', 'No events yet.'], ['others', 'Nothing yet.']]) {
    const root = roots[id];
    const empty = root.querySelector(':scope > .empty');
    const has = id === 'events' ? view.users.size > 0 : view.others.length > 0;
    if (!has && !empty) root.append(element('div', 'empty', text));
    else if (has && empty) empty.remove();
  }
}

// ---- Drawing everything again --------------------------------------------------------------

// Where the views draw: the page's own elements, or detached ones while they are drawn again.
const roots = { timeline: null, events: null, others: null };

function liveRoots() {
  roots.timeline = $('timeline');
  roots.events = $('events');
  roots.others = $('others');
}

// Forgets what the views hold (their elements stay until replaced or emptied).
function resetViews() {
  for (const record of state.records) {
    record.row = null;
    record.block = null;
    record.items = [];
    record.other = null;
  }
  view.blocks = [];
  view.placeholder = null;
  view.rows = [];
  view.others = [];
  view.users = new Map();
  view.groups = new Map();
  view.sessionTotals = new Map();
  view.shown = [];
  view.shownHead = 0;
  view.shownLive = 0;
  state.matched = 0;
  pending.rows = [];
  pending.events = [];
}

// After a filter changed: every view drawn again from the kept requests, into detached elements
// that then take the place of the page's in one step (no view is seen half drawn).
function* redrawing() {
  state.filter = readFilters();
  resetViews();
  roots.timeline = element('table');
  roots.events = element('div');
  roots.others = element('div');
  const added = [];
  for (let i = 0; i < state.records.length; i++) {
    const record = state.records[i];
    if (applyFilter(record, state.filter)) {
      state.matched += 1;
      countSession(record, +1);
      added.push(record);
    }
    if (i % 100 === 99) yield;
  }
  // The newest rows and the other views first; they take the page's place at once.
  const rows = added.slice(-TIMELINE_ROWS);
  const older = rows.slice(0, Math.max(0, rows.length - FIRST_ROWS));
  yield* showingRows(rows.slice(older.length));
  yield* showingOthers(added.filter((r) => r.entry.endpoint !== 'logEvents' && !r.entry.duplicateOf).slice(-OTHER_LINES));
  yield* showingEvents(added.filter((r) => r.matchedEvents > 0));
  updateCount();
  updateHeadings();
  updateEmpty();
  const timeline = $('timeline');
  for (const block of [...timeline.tBodies]) block.remove();
  timeline.append(...roots.timeline.children);
  $('events').replaceChildren(...roots.events.childNodes);
  $('others').replaceChildren(...roots.others.childNodes);
  liveRoots();
  requestChart();
  // Then the older rows below them, out of sight, a few blocks at a step.
  for (let end = older.length; end > 0; end -= 5 * BLOCK_ROWS) {
    const chunk = older.slice(Math.max(0, end - 5 * BLOCK_ROWS), end);
    for (let i = chunk.length - 1; i >= 0; i--) addOlderRow(chunk[i], timelineRow(chunk[i]));
    view.rows = chunk.concat(view.rows);
    yield;
  }
}

let redrawQueued = false;
function redraw() {
  if (redrawQueued) return;  // the one waiting reads the filters when it starts
  redrawQueued = true;
  runJob((function* () {
    redrawQueued = false;
    yield* redrawing();
  })(), true);
}

function* clearing() {
  for (const record of state.records) record.forgotten = true;
  state.records = [];
  state.bySeq = new Map();
  resetViews();
  for (const block of [...roots.timeline.tBodies]) block.remove();
  roots.events.replaceChildren();
  roots.others.replaceChildren();
  chart.seconds = new Map();
  chart.styles = new Map();
  chart.order = 0;
  updateCount();
  updateEmpty();
  requestChart();
  yield;
}

// ---- The chart -----------------------------------------------------------------------------
// Events per second by name over the last two minutes, from counts kept per second for that
// window only: second -> user id -> event name -> count. The counts stay while the requests
// that brought them leave the page's keeping; the filters pick among them when drawing.

// Colours far apart from one another (no two closer than about 65 in RGB).
const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
                 '#bcbd22', '#17becf', '#17344a', '#f0e442'];
const chart = { seconds: new Map(), styles: new Map(), order: 0, queued: false, legendKey: '' };

// The names' looks, in the order the names first came: the palette's colours, then each colour
// again hatched, darker, darker hatched, lighter and lighter hatched.
function styleOf(name) {
  let style = chart.styles.get(name);
  if (style) return style;
  const index = chart.order++;
  const round = Math.floor(index / PALETTE.length) % 6;
  const base = PALETTE[index % PALETTE.length];
  const shade = round < 2 ? 0 : round < 4 ? -0.35 : 0.45;
  style = { index, color: shaded(base, shade), hatched: round % 2 === 1, pattern: null };
  chart.styles.set(name, style);
  return style;
}

// The colour towards black (negative) or white (positive) by the fraction given.
function shaded(hex, amount) {
  const parts = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const target = amount < 0 ? 0 : 255;
  const mixed = parts.map((v) => Math.round(v + (target - v) * Math.abs(amount)));
  return '#' + mixed.map((v) => v.toString(16).padStart(2, '0')).join('');
}

function fillOf(context, style) {
  if (!style.hatched) return style.color;
  if (!style.pattern) {
    const tile = document.createElement('canvas');
    tile.width = tile.height = 6;
    const c = tile.getContext('2d');
    c.fillStyle = '#ffffff';
    c.fillRect(0, 0, 6, 6);
    c.strokeStyle = style.color;
    c.lineWidth = 2.5;
    c.beginPath();
    c.moveTo(-1, 7); c.lineTo(7, -1);
    c.moveTo(-4, 4); c.lineTo(4, -4);
    c.moveTo(2, 10); c.lineTo(10, 2);
    c.stroke();
    style.pattern = context.createPattern(tile, 'repeat');
  }
  return style.pattern;
}

function swatchBackground(style) {
  return style.hatched ? 'repeating-linear-gradient(135deg, ' + style.color + ' 0 2px, #ffffff 2px 4px)' : style.color;
}

function chartStart(now) {
  return Math.floor(now / 1000) - CHART_SECONDS + 1;
}

function chartCount(record) {
  if (!record.counted || record.names.length === 0) return;
  const second = Math.floor(record.entry.time / 1000);
  if (second < chartStart(Date.now())) return;
  let users = chart.seconds.get(second);
  if (!users) chart.seconds.set(second, users = new Map());
  let names = users.get(record.userId);
  if (!names) users.set(record.userId, names = new Map());
  for (const text of record.names) {
    const name = text || '?';
    styleOf(name);
    names.set(name, (names.get(name) ?? 0) + 1);
  }
}

function requestChart() {
  if (chart.queued) return;
  chart.queued = true;
  requestAnimationFrame(() => {
    chart.queued = false;
    drawChart();
  });
}

function drawChart() {
  const started = performance.now();
  const f = state.filter;
  const start = chartStart(Date.now());
  for (const second of chart.seconds.keys()) if (second < start) chart.seconds.delete(second);
  // Per second, the count of each name that passes the filters.
  const columns = [];
  const drawn = new Set();
  let peak = 1;
  for (let i = 0; i < CHART_SECONDS; i++) {
    const totals = new Map();
    let sum = 0;
    for (const [user, names] of chart.seconds.get(start + i) ?? []) {
      if (f.user && !user.includes(f.user)) continue;
      for (const [name, count] of names) {
        if (f.event && !name.includes(f.event)) continue;
        totals.set(name, (totals.get(name) ?? 0) + count);
        sum += count;
        drawn.add(name);
      }
    }
    peak = Math.max(peak, sum);
    columns.push(totals);
  }
  const canvas = $('chart');
  const context = canvas.getContext('2d');
  context.clearRect(0, 0, canvas.width, canvas.height);
  const width = canvas.width / CHART_SECONDS;
  columns.forEach((totals, i) => {
    let y = canvas.height;
    const names = [...totals.keys()].sort((a, b) => styleOf(a).index - styleOf(b).index);
    for (const name of names) {
      const height = (totals.get(name) / peak) * (canvas.height - 14);
      context.fillStyle = fillOf(context, styleOf(name));
      context.fillRect(i * width + 1, y - height, Math.max(1, width - 2), height);
      y -= height;
    }
  });
  context.fillStyle = '#6b7280';
  // Set only when it differs: setting a canvas's font makes the browser work out its style then.
  if (context.font !== '11px sans-serif') context.font = '11px sans-serif';
  context.fillText('peak ' + peak + '/s', 4, 11);

  const names = [...drawn].sort((a, b) => styleOf(a).index - styleOf(b).index);
  const key = names.join('\n');
  if (key !== chart.legendKey) {
    chart.legendKey = key;
    const items = names.map((name) => {
      const style = styleOf(name);
      const item = element('span');
      item.dataset.name = name;
      item.dataset.color = style.color;
      if (style.hatched) item.dataset.hatched = 'true';
      const swatch = element('i');
      swatch.style.background = swatchBackground(style);
      item.append(swatch, document.createTextNode(name));
      return item;
    });
    $('legend').replaceChildren(...items);
  }
  noteSlice(performance.now() - started);
}

// ---- Actions -------------------------------------------------------------------------------

async function post(path, value) {
  const response = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error ?? response.statusText);
  return answer;
}

function logReply(text) {
  const item = element('li', '', timeText(Date.now()) + ' ' + text);
  $('reply-log').prepend(item);
}

async function applyReply(event) {
  event.preventDefault();
  const script = {
    endpoint: $('reply-endpoint').value,
    kind: $('reply-kind').value,
    status: Number($('reply-status').value),
    delayMs: Number($('reply-delay').value),
    times: Number($('reply-times').value),
  };
  const what = (script.endpoint === '*' ? 'every endpoint' : script.endpoint) + ': ' +
               (script.kind === 'status' ? 'HTTP ' + script.status : script.kind) +
               (script.delayMs ? ' after ' + script.delayMs + ' ms' : '') +
               (script.times ? ' for the next ' + script.times : ' until changed');
  try {
    await post('/_debug/replies', script);
    logReply(what);
  } catch (error) {
    logReply('refused: ' + error.message);
  }
}

async function start() {
  const endpoints = await (await fetch('/_debug/endpoints')).json();
  for (const name of endpoints) {
    $('filter-endpoint').append(new Option(name, name));
    $('reply-endpoint').append(new Option(name, name));
  }
  for (const id of ['filter-endpoint', 'filter-user', 'filter-event']) {
    for (const kind of ['input', 'change']) $(id).addEventListener(kind, redraw);
  }
  $('timeline').addEventListener('click', (event) => {
    const row = event.target.closest('tr.request');
    const record = row && state.bySeq.get(Number(row.dataset.seq));
    if (record) toggleDetails(row, fullEntry(record));
  });
  $('reply-form').addEventListener('submit', applyReply);
  $('reply-reset').addEventListener('click', async () => {
    await post('/_debug/replies', { kind: 'reset' });
    logReply('every endpoint: back to success');
  });
  $('clear').addEventListener('click', async () => {
    await post('/_debug/clear', {});
    state.generation += 1;
    await runJob(clearing(), true);
  });
  setInterval(drawChart, 1000);
  state.filter = readFilters();
  liveRoots();
  updateEmpty();
  updateCount();
  listen();
  announce(NaN);
}

start();
