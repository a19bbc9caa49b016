// The collector's debug view: what the library sent, as it arrives. Everything the page shows
// comes from the collector's /_debug/ API and is written as text, never as markup.
'use strict';

const state = { entries: [], latest: 0, fetching: false, again: false };
const $ = (id) => document.getElementById(id);
const MAX_ROWS = 400;
const CHART_SECONDS = 120;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function timeText(milliseconds) {
  const date = new Date(milliseconds);
  return date.toLocaleTimeString([], { hour12: false }) + '.' + String(date.getMilliseconds()).padStart(3, '0');
}

function answerText(answer) {
  if (answer.connection === 'drop') return 'dropped';
  if (answer.connection === 'truncate') return String(answer.status) + ' cut short';
  return String(answer.status);
}

function failed(answer) {
  return answer.connection !== 'answer' || answer.status < 200 || answer.status >= 300;
}

// ---- Fetching ------------------------------------------------------------------------------

async function fetchNew() {
  if (state.fetching) { state.again = true; return; }
  state.fetching = true;
  try {
    for (;;) {
      const response = await fetch('/_debug/requests?since=' + state.latest, { cache: 'no-store' });
      const page = await response.json();
      for (const entry of page.requests) state.entries.push(entry);
      if (page.requests.length > 0) state.latest = page.requests[page.requests.length - 1].seq;
      if (page.requests.length === 0 || state.latest >= page.latest) break;
    }
    render();
  } catch (error) {
    setStatus('down', 'not reachable');
  } finally {
    state.fetching = false;
    if (state.again) { state.again = false; fetchNew(); }
  }
}

function setStatus(kind, text) {
  const status = $('status');
  status.className = 'status ' + kind;
  status.textContent = text;
}

function listen() {
  if (!window.EventSource) { setInterval(fetchNew, 1000); return; }
  const stream = new EventSource('/_debug/stream');
  stream.onopen = () => setStatus('live', 'live');
  stream.onmessage = () => fetchNew();
  stream.onerror = () => setStatus('down', 'reconnecting');
}

// ---- Filters -------------------------------------------------------------------------------

function filters() {
  return { endpoint: $('filter-endpoint').value, user: $('filter-user').value.trim(), event: $('filter-event').value.trim() };
}

function eventsOf(entry) {
  const body = entry.body;
  return body && Array.isArray(body.events) ? body.events.filter((e) => e && typeof e === 'object') : [];
}

function matches(entry, f) {
  if (f.endpoint && entry.endpoint !== f.endpoint) return false;
  const body = entry.body && typeof entry.body === 'object' ? entry.body : {};
  if (f.user && !String(body.userId ?? '').includes(f.user)) return false;
  if (f.event && !eventsOf(entry).some((e) => String(e.name ?? '').includes(f.event))) return false;
  return true;
}

// ---- Rendering -----------------------------------------------------------------------------

function render() {
  const f = filters();
  const shown = state.entries.filter((entry) => matches(entry, f));
  $('count').textContent = state.entries.length + ' requests' + (shown.length !== state.entries.length ? ', ' + shown.length + ' shown' : '');
  renderTimeline(shown);
  renderEvents(shown, f);
  renderOthers(shown);
  renderChart(state.entries.filter((entry) => matches(entry, { ...f, endpoint: '' })), f);
}

function renderTimeline(entries) {
  const body = $('timeline').tBodies[0];
  body.replaceChildren();
  const newestFirst = entries.slice(-MAX_ROWS).reverse();
  if (newestFirst.length === 0) {
    const row = body.insertRow();
    const cell = element('td', 'empty', 'No requests yet.');
    cell.colSpan = 6;
    row.append(cell);
  }
  for (const entry of newestFirst) {
    const row = element('tr', 'request');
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
    if (entry.duplicateOf) notes.append(element('span', 'duplicate', 'sent again: duplicate of #' + entry.duplicateOf));
    const events = eventsOf(entry).length;
    if (events) notes.append(document.createTextNode(' ' + events + (events === 1 ? ' event' : ' events')));
    row.append(notes);
    row.addEventListener('click', () => toggleDetails(row, entry));
    body.append(row);
  }
}

function toggleDetails(row, entry) {
  const next = row.nextElementSibling;
  if (next && next.classList.contains('details')) { next.remove(); return; }
  const details = element('tr', 'details');
  const cell = element('td');
  cell.colSpan = 6;
  const text = entry.body !== undefined ? JSON.stringify(entry.body, null, 2) : (entry.bodyText ?? '(no body)');
  cell.append(element('pre', '', (entry.idempotencyId ? 'idempotencyId ' + entry.idempotencyId + '\n' : '') + text));
  details.append(cell);
  row.after(details);
}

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

// Events grouped by user, then session; a request sent again counts once.
function renderEvents(entries, f) {
  const users = new Map();
  for (const entry of entries) {
    if (entry.endpoint !== 'logEvents' || entry.duplicateOf) continue;
    const body = entry.body && typeof entry.body === 'object' ? entry.body : {};
    const user = String(body.userId ?? '(no user)');
    const session = String(body.sessionId ?? '(no session)');
    if (!users.has(user)) users.set(user, new Map());
    const sessions = users.get(user);
    if (!sessions.has(session)) sessions.set(session, []);
    for (const event of eventsOf(entry)) {
      if (f.event && !String(event.name ?? '').includes(f.event)) continue;
      sessions.get(session).push(event);
    }
  }
  const root = $('events');
  root.replaceChildren();
  if (users.size === 0) root.append(element('div', 'empty', 'No events yet.'));
  for (const [user, sessions] of users) {
    const userNode = element('div', 'user');
    userNode.dataset.user = user;
    userNode.append(element('h3', '', 'User ' + user));
    for (const [session, events] of sessions) {
      const sessionNode = element('div', 'session');
      sessionNode.append(element('h4', '', 'Session ' + session + ' (' + events.length + ')'));
      for (const event of events.slice(-200)) {
        const eventNode = element('div', 'event');
        eventNode.dataset.name = String(event.name ?? '');
        eventNode.append(element('span', 'name', String(event.name ?? '?')), element('span', 'when', String(event.loggedAtTime ?? '')));
        const parameters = element('div', 'params');
        for (const parameter of Array.isArray(event.parameters) ? event.parameters : []) {
          if (parameter && typeof parameter === 'object') parameters.append(parameterChip(parameter));
        }
        eventNode.append(parameters);
        sessionNode.append(eventNode);
      }
      userNode.append(sessionNode);
    }
    root.append(userNode);
  }
}

// The other requests, one readable line each.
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

function renderOthers(entries) {
  const root = $('others');
  root.replaceChildren();
  const others = entries.filter((entry) => entry.endpoint !== 'logEvents' && !entry.duplicateOf).slice(-100).reverse();
  if (others.length === 0) root.append(element('div', 'empty', 'Nothing yet.'));
  for (const entry of others) {
    const line = element('div', 'other');
    line.dataset.endpoint = entry.endpoint || '';
    line.append(element('span', 'kind', entry.endpoint || entry.path), document.createTextNode(describe(entry)));
    root.append(line);
  }
}

function colorOf(name) {
  let hash = 0;
  for (const c of name) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  return 'hsl(' + (hash % 360) + ', 65%, 50%)';
}

// Stacked bars: events per second, by name, over the last two minutes.
function renderChart(entries, f) {
  const canvas = $('chart');
  const context = canvas.getContext('2d');
  const now = Date.now();
  const start = Math.floor(now / 1000) - CHART_SECONDS + 1;
  const buckets = Array.from({ length: CHART_SECONDS }, () => new Map());
  const names = new Set();
  for (const entry of entries) {
    if (entry.endpoint !== 'logEvents' || entry.duplicateOf) continue;
    const second = Math.floor(entry.time / 1000) - start;
    if (second < 0 || second >= CHART_SECONDS) continue;
    for (const event of eventsOf(entry)) {
      const name = String(event.name ?? '?');
      if (f.event && !name.includes(f.event)) continue;
      names.add(name);
      buckets[second].set(name, (buckets[second].get(name) ?? 0) + 1);
    }
  }
  const peak = Math.max(1, ...buckets.map((b) => [...b.values()].reduce((a, c) => a + c, 0)));
  context.clearRect(0, 0, canvas.width, canvas.height);
  const width = canvas.width / CHART_SECONDS;
  buckets.forEach((bucket, i) => {
    let y = canvas.height;
    for (const [name, count] of bucket) {
      const height = (count / peak) * (canvas.height - 14);
      context.fillStyle = colorOf(name);
      context.fillRect(i * width + 1, y - height, Math.max(1, width - 2), height);
      y -= height;
    }
  });
  context.fillStyle = '#6b7280';
  context.font = '11px sans-serif';
  context.fillText('peak ' + peak + '/s', 4, 11);
  const legend = $('legend');
  legend.replaceChildren();
  for (const name of names) {
    const item = element('span');
    const swatch = element('i');
    swatch.style.background = colorOf(name);
    item.append(swatch, document.createTextNode(name));
    legend.append(item);
  }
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
    for (const kind of ['input', 'change']) $(id).addEventListener(kind, render);
  }
  $('reply-form').addEventListener('submit', applyReply);
  $('reply-reset').addEventListener('click', async () => {
    await post('/_debug/replies', { kind: 'reset' });
    logReply('every endpoint: back to success');
  });
  $('clear').addEventListener('click', async () => {
    await post('/_debug/clear', {});
    state.entries = [];
    render();
  });
  setInterval(() => renderChart(state.entries.filter((e) => matches(e, { ...filters(), endpoint: '' })), filters()), 1000);
  render();
  await fetchNew();
  listen();
}

start();
