// The web view: polls the server's JSON interface and draws what it says.
'use strict';

// What the page shows, for people reading the code and for the tests that
// drive the page.
const view = window.glimraView = {
  search: null,          // id of the search shown
  details: null,         // its last /api/searches/{id}
  entry: null,           // index of the front entry shown
  pickedComplexity: null, // the user's pick, kept while the front changes
  frontPointsDrawn: 0,
  dataPointsDrawn: 0,
  formulaText: '',
  valuesFor: '',
  polls: 0,
};

const $ = (id) => document.getElementById(id);
const POLL_MS = 1000;
// Errors of 0 have no place on a log axis: they are drawn at this floor.
const ERROR_FLOOR = 1e-16;

async function getJson(url, options) {
  const response = await fetch(url, options);
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function formatNumber(x, digits) {
  if (x === null || x === undefined) return '–';
  if (x === 0) return '0';
  return Math.abs(x) >= 1e5 || Math.abs(x) < 1e-3 ? x.toExponential(digits - 1) : x.toPrecision(digits);
}

function floorError(e) { return e === null ? null : Math.max(e, ERROR_FLOOR); }

// Log axes of errors: powers of ten, and 0 at the floor.
const errorTicks = {
  callback: (v) => {
    if (v <= ERROR_FLOOR * 1.0001) return '0';
    const l = Math.log10(v);
    return Math.abs(l - Math.round(l)) < 1e-9 && Math.round(l) % 2 === 0 ? `1e${Math.round(l)}` : '';
  },
};

// ---- Charts ----------------------------------------------------------------

Chart.defaults.animation = false;
Chart.defaults.font.family = 'system-ui, "DejaVu Sans", sans-serif';

const frontChart = new Chart($('front-chart'), {
  type: 'scatter',
  data: { datasets: [{ label: 'front', data: [], showLine: true, clip: false, borderColor: '#8aa1c1', pointRadius: [],
                       pointBackgroundColor: [], pointBorderColor: [], pointBorderWidth: [] }] },
  options: {
    maintainAspectRatio: false,
    plugins: { legend: { display: false },
               tooltip: { callbacks: { label: (c) => {
                 const e = view.details && view.details.front[c.dataIndex];
                 return e ? `${e.complexity}: ${e.formula}  (error ${formatNumber(e.error, 4)})` : '';
               } } } },
    scales: { x: { title: { display: true, text: 'complexity' } },
              y: { type: 'logarithmic', min: ERROR_FLOOR, ticks: errorTicks, title: { display: true, text: 'error' } } },
    onClick: (event, elements) => {
      if (!elements.length || !view.details) return;
      const e = view.details.front[elements[0].index];
      view.pickedComplexity = e.complexity;
      showDetails(view.details);
    },
  },
});

const historyChart = new Chart($('history-chart'), {
  type: 'scatter',
  data: { datasets: [
    { label: 'best error', data: [], showLine: true, borderColor: '#c2410c', backgroundColor: '#c2410c',
      pointRadius: 0, yAxisID: 'error' },
    { label: 'evaluations', data: [], showLine: true, borderColor: '#1d4ed8', backgroundColor: '#1d4ed8',
      pointRadius: 0, yAxisID: 'evaluations' },
  ] },
  options: {
    maintainAspectRatio: false,
    scales: { x: { title: { display: true, text: 'seconds' } },
              error: { type: 'logarithmic', position: 'left', min: ERROR_FLOOR, ticks: errorTicks,
                       title: { display: true, text: 'best error' } },
              evaluations: { position: 'right', grid: { drawOnChartArea: false },
                             title: { display: true, text: 'evaluations' } } },
  },
});

const dataChart = new Chart($('data-chart'), {
  type: 'scatter',
  data: { datasets: [
    { label: 'data', data: [], borderColor: '#64748b', backgroundColor: 'rgba(100,116,139,0.5)', pointRadius: 2 },
    { label: 'formula', data: [], showLine: true, borderColor: '#c2410c', backgroundColor: '#c2410c',
      pointRadius: 0 },
  ] },
  options: { maintainAspectRatio: false, scales: { x: { title: { display: true } }, y: { title: { display: true } } } },
});

// ---- The list --------------------------------------------------------------

function showList(searches) {
  const body = $('searches').querySelector('tbody');
  body.replaceChildren();
  for (const s of searches) {
    const row = document.createElement('tr');
    row.dataset.id = s.id;
    if (s.id === view.search) row.classList.add('selected');
    for (const text of [s.id, s.source, s.state, `${s.elapsed.toFixed(1)} s`,
                        formatNumber(s.evaluations_per_second, 3), formatNumber(s.best_error, 4), s.front_size]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.appendChild(cell);
    }
    row.addEventListener('click', () => select(s.id));
    body.appendChild(row);
  }
  $('no-searches').hidden = searches.length > 0;
  if (view.search === null && searches.length) select(searches[searches.length - 1].id);
}

function select(id) {
  if (view.search !== id) {
    view.search = id;
    view.details = null;
    view.entry = null;
    view.pickedComplexity = null;
    view.valuesFor = '';
    view.formulaText = '';
  }
  for (const row of $('searches').querySelectorAll('tbody tr'))
    row.classList.toggle('selected', Number(row.dataset.id) === id);
  refreshSearch();
}

// ---- One search ------------------------------------------------------------

function pickEntry(details) {
  if (view.pickedComplexity !== null) {
    const i = details.front.findIndex((e) => e.complexity === view.pickedComplexity);
    if (i >= 0) return i;
  }
  return details.chosen;
}

function showDetails(d) {
  view.details = d;
  $('detail').hidden = false;
  $('detail-title').textContent = `Search ${d.id} (${d.source}): ${d.target}`;
  const state = $('detail-state');
  state.textContent = d.state;
  state.className = `state ${d.state}`;
  $('pause').disabled = d.state !== 'running';
  $('resume').disabled = d.state !== 'paused';
  $('stop').disabled = d.state === 'stopped';

  view.entry = pickEntry(d);
  const points = d.front.map((e) => ({ x: e.complexity, y: floorError(e.error) }));
  const ds = frontChart.data.datasets[0];
  ds.data = points;
  ds.pointRadius = d.front.map((e, i) => (i === view.entry ? 8 : i === d.chosen ? 6 : 4));
  ds.pointBackgroundColor = d.front.map((e, i) => (i === d.chosen ? '#c2410c' : '#1d3557'));
  ds.pointBorderColor = d.front.map((e, i) => (i === view.entry ? '#facc15' : '#ffffff'));
  ds.pointBorderWidth = d.front.map((e, i) => (i === view.entry ? 3 : 1));
  frontChart.update();
  view.frontPointsDrawn = frontChart.getDatasetMeta(0).data.length;

  const entry = view.entry === null ? null : d.front[view.entry];
  const formula = $('formula');
  if (!entry) {
    formula.replaceChildren();
    $('formula-text').textContent = '';
    $('formula-label').textContent = 'No formula yet';
    view.formulaText = '';
    return;
  }
  $('formula-label').textContent =
    `${view.entry === d.chosen ? 'Chosen formula' : 'Selected formula'}: complexity ${entry.complexity}, ` +
    `error ${formatNumber(entry.error, 4)}`;
  if (entry.formula !== view.formulaText) {
    view.formulaText = entry.formula;
    if (entry.latex) katex.render(entry.latex, formula, { throwOnError: false, displayMode: false });
    else formula.textContent = entry.formula;
    $('formula-text').textContent = entry.formula;
  }
  const key = `${d.id}/${view.entry}/${entry.formula}`;
  if (key !== view.valuesFor) {
    view.valuesFor = key;
    getJson(`/api/searches/${d.id}/values?entry=${view.entry}`).then(showValues).catch(reportError);
  }
}

function showValues(v) {
  const [data, formula] = dataChart.data.datasets;
  const x = dataChart.options.scales.x.title, y = dataChart.options.scales.y.title;
  if (v.input) {
    data.data = v.input.map((u, i) => ({ x: u, y: v.target[i] }));
    formula.data = v.input.map((u, i) => ({ x: u, y: v.value[i] })).sort((a, b) => a.x - b.x);
    x.text = v.input_name;
    y.text = v.target_name || 'target';
    $('data-caption').textContent = 'The data and the selected formula over the input';
  } else {
    data.data = v.target.map((t, i) => ({ x: t, y: v.value[i] }));
    const finite = v.target.filter((t) => t !== null);
    const lo = Math.min(...finite), hi = Math.max(...finite);
    formula.data = finite.length ? [{ x: lo, y: lo }, { x: hi, y: hi }] : [];
    x.text = v.target_name || 'target';
    y.text = 'formula';
    $('data-caption').textContent = 'The formula\'s value against the target, row by row';
  }
  formula.label = v.input ? 'formula' : 'formula = target';
  dataChart.update();
  view.dataPointsDrawn = dataChart.getDatasetMeta(0).data.length;
}

function showHistory(h) {
  const [error, evaluations] = historyChart.data.datasets;
  error.data = h.samples.map((s) => ({ x: s.seconds, y: floorError(s.best_error) }));
  evaluations.data = h.samples.map((s) => ({ x: s.seconds, y: s.evaluations }));
  historyChart.update();
}

function reportError(e) { $('control-message').textContent = e.message; }

async function refreshSearch() {
  if (view.search === null) return;
  const id = view.search;
  try {
    const d = await getJson(`/api/searches/${id}`);
    if (view.search !== id) return;
    showDetails(d);
    if (view.polls % 2 === 0 || d.state !== 'running') showHistory(await getJson(`/api/searches/${id}/history`));
  } catch (e) {
    reportError(e);
  }
}

async function control(action) {
  if (view.search === null) return;
  $('control-message').textContent = '';
  try {
    showDetails(await getJson(`/api/searches/${view.search}/${action}`, { method: 'POST' }));
  } catch (e) {
    reportError(e);
  }
}

// ---- Starting a search -----------------------------------------------------

function readFile(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsText(file);
  });
}

async function startSearch(event) {
  event.preventDefault();
  const message = $('start-message');
  message.textContent = '';
  const file = $('csv-file').files[0];
  if (!file) {
    message.textContent = 'Choose a data file first.';
    return;
  }
  const request = { csv: await readFile(file), seconds: Number($('seconds').value) || 60 };
  if ($('target').value.trim()) request.target = $('target').value.trim();
  if ($('blocks').value.trim()) request.blocks = [$('blocks').value.trim()];
  $('start').disabled = true;
  try {
    const started = await getJson('/api/searches', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request),
    });
    message.textContent = started.left_out ? `Left out ${started.left_out} rows without a target value.` : '';
    select(started.id);
    await poll();
  } catch (e) {
    message.textContent = e.message;
  } finally {
    $('start').disabled = false;
  }
}

// ---- Polling ---------------------------------------------------------------

async function poll() {
  try {
    showList(await getJson('/api/searches'));
    await refreshSearch();
  } catch (e) {
    reportError(e);
  }
  view.polls += 1;
}

async function loop() {
  await poll();
  setTimeout(loop, POLL_MS);
}

$('start-form').addEventListener('submit', startSearch);
$('pause').addEventListener('click', () => control('pause'));
$('resume').addEventListener('click', () => control('resume'));
$('stop').addEventListener('click', () => control('stop'));
getJson('/api/server').then((s) => {
  $('server-info').textContent = `${s.host} · version ${s.version} · ${s.cores} ${s.cores === 1 ? 'core' : 'cores'}`;
}).catch(reportError);
loop();
