// The panel page: shows the plug-in's state and settings and sends the user's changes.
//
// The state comes from "/get-combined" and then from "/watch-combined", which stays open and
// delivers one document per change. A watch that ends (the server closes it after a few minutes)
// is opened again at once, because the plug-in stops streaming when no panel watches for long;
// only failures back off. After each new watch the state is read once more, so a change between
// two watches is never missed. When the plug-in quits, the page says so and keeps trying, so that
// it follows the plug-in again once the editor runs it again.
//
// The plug-in queues an alert, such as the refusal of a start, without a new document for the
// watches: after Start and Stop the page reads the state at once.
//
// Every request carries "X-Tamsel-Panel: 1", without which the plug-in refuses it. Text from the
// plug-in is only ever inserted as text.
'use strict';

const kPanelHeaders = { 'X-Tamsel-Panel': '1' };
const kStatusTexts = ['Not streaming', 'Starting\u2026', 'Streaming'];
const kRetryDelaysMs = [250, 500, 1000, 2000, 4000];
const kNotConnectedText = 'Not connected to the plug-in. Retrying\u2026';
const kQuitText = 'The plug-in has quit. The panel connects again when it runs again.';

const gState = {
  settings: null,  // the settings as the plug-in last reported them
  audioOutputDevices: [],
  displays: [],
  isQuitting: false,
};

function $(id) {
  return document.getElementById(id);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function request(method, path, body) {
  const headers = { ...kPanelHeaders };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, { method, headers, body, cache: 'no-store' });
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status}`);
  return response;
}

// ----- showing the state

// Only what the plug-in keeps is offered: it has one video encoder (the system's hardware H.264
// encoder where there is one, x264 otherwise) and reads every encoder text as that one, and it
// keeps a frame rate as a number, so a rate "same as the source" would come back as 1.
const kVideoEncoderChoice = 'apple_vt_h264_hw';
const kFpsChoices = ['23.976', '24', '25', '29.97', '30', '50', '59.94', '60'];

const kSelectChoices = {
  videoEncoder: () => [[kVideoEncoderChoice, 'H.264']],
  fps: () => kFpsChoices.map((fps) => [fps, fps]),
  streamingMode: () => [['automatic', 'Automatic'], ['sendro', 'Editor playback'], ['gui', 'Project window']],
  audioMonitorDeviceUid: () => [
    ['-', 'Off'], ['~', 'System default'],
    ...gState.audioOutputDevices.map((device) => [device.uid, device.name]),
  ],
  videoMonitorDisplayUid: () => [
    ['-', 'Off'], ['window', 'In a window'],
    ...gState.displays.map((display) => [display.uid, display.name]),
  ],
};

// The choices as [value, text] pairs; a value that is not among them is shown as it is.
function fillSelect(select, choices, value) {
  const all = choices.some(([choice]) => choice === value) ? choices : [...choices, [value, value]];
  const isSame = select.options.length === all.length &&
      all.every(([choice, text], index) =>
        select.options[index].value === choice && select.options[index].textContent === text);
  if (!isSame) {
    select.replaceChildren(...all.map(([choice, text]) => {
      const option = document.createElement('option');
      option.value = choice;
      option.textContent = text;
      return option;
    }));
  }
  select.value = value;
}

// The rate among the page's choices nearest to a stored one (a file may hold any rate from 1 to 120).
function nearestFpsChoice(fps) {
  let nearest = kFpsChoices[0];
  for (const choice of kFpsChoices) {
    if (Math.abs(Number(choice) - fps) < Math.abs(Number(nearest) - fps)) nearest = choice;
  }
  return nearest;
}

// A stored value as the control shows it: for the encoder and the frame rate, one of the page's
// own choices.
function controlText(key, value) {
  if (key === 'videoEncoder') return kVideoEncoderChoice;
  if (key === 'fps') return nearestFpsChoice(Number(value));
  return String(value);
}

function showSettings(settings) {
  gState.settings = settings;
  for (const element of document.querySelectorAll('[data-key]')) {
    const key = element.dataset.key;
    const value = settings[key];
    // Leave alone what the user is typing into.
    if (value === undefined || element.dataset.editing === 'true') continue;
    if (element.type === 'checkbox') {
      element.checked = Boolean(value);
    } else if (element.tagName === 'SELECT') {
      fillSelect(element, kSelectChoices[key](), controlText(key, value));
    } else {
      element.value = controlText(key, value);
    }
  }
  $('volume-value').textContent = `${$('volume').value}%`;
}

function showStatus(statusInt) {
  const status = [0, 1, 2].includes(statusInt) ? statusInt : 0;
  $('status').dataset.status = String(status);
  $('status-text').textContent = kStatusTexts[status];
  $('start-button').disabled = status !== 0;
  $('stop-button').disabled = status === 0;
}

function showPluginNotices(combined) {
  const notices = [];
  if (combined.pluginVideoEnabled === false) notices.push('The editor has not enabled video output for Tamsel.');
  if (combined.pluginAudioEnabled === false) notices.push('The editor has not enabled audio output for Tamsel.');
  $('plugin-notices').replaceChildren(...notices.map((text) => {
    const notice = document.createElement('div');
    notice.className = 'notice';
    notice.textContent = text;
    return notice;
  }));
}

function showVersions(combined) {
  $('versions').textContent =
      `Plug-in ${combined.versionString} \u00b7 Editor ${combined.hostVersionString} \u00b7 ` +
      `System ${combined.osVersionString}`;
}

// Each alert arrives in exactly one document; it stays until the user closes it.
function showAlerts(alerts) {
  for (const alert of alerts || []) {
    const box = document.createElement('div');
    box.className = 'alert';
    box.setAttribute('role', 'alert');
    const title = document.createElement('strong');
    title.className = 'alert-title';
    title.textContent = alert.title;
    const message = document.createElement('span');
    message.className = 'alert-message';
    message.textContent = alert.message;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'alert-close';
    close.setAttribute('aria-label', 'Close');
    close.textContent = '\u00d7';
    close.addEventListener('click', () => box.remove());
    box.append(title, message, close);
    $('alerts').append(box);
  }
}

function showCombined(combined) {
  gState.audioOutputDevices = combined.audioOutputDevices || [];
  gState.displays = combined.displays || [];
  showStatus(combined.streamingStatusInt);
  showPluginNotices(combined);
  showSettings(combined);
  showVersions(combined);
  showAlerts(combined.alerts);
  if (combined.quit === true) quit();
}

// The plug-in is shutting down: the panel application closes when the page opens this address; a
// page in a browser says that the plug-in quit, and stays until it runs again.
function quit() {
  if (gState.isQuitting) return;
  gState.isQuitting = true;
  showStatus(0);
  showConnectionNotice(kQuitText);
  window.open(`${window.location.origin}/quit`);
}

function showConnectionNotice(textQ) {
  const notice = $('connection-notice');
  notice.hidden = !textQ;
  if (textQ) notice.textContent = textQ;
}

// A plug-in that answers again is a new run: a later "quit" is news again.
function setConnected(isConnected) {
  if (isConnected) gState.isQuitting = false;
  showConnectionNotice(isConnected ? null : gState.isQuitting ? kQuitText : kNotConnectedText);
}

// ----- following the plug-in

async function readCombined() {
  const response = await request('GET', '/get-combined');
  showCombined(await response.json());
}

async function followWatch(response) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\r\n')) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (line) showCombined(JSON.parse(line));
    }
  }
}

async function watchForever() {
  let failures = 0;
  for (;;) {
    try {
      const response = await request('GET', '/watch-combined');
      // The watch is registered once its header is here: what changed before it is read now.
      await readCombined();
      setConnected(true);
      failures = 0;
      await followWatch(response);
    } catch (error) {
      setConnected(false);
      await sleep(kRetryDelaysMs[Math.min(failures, kRetryDelaysMs.length - 1)]);
      failures += 1;
    }
  }
}

// ----- sending changes

function readControl(element) {
  const key = element.dataset.key;
  if (element.type === 'checkbox') return element.checked;
  if (key === 'fps') return element.value === 'source' ? 'source' : Number(element.value);
  if (element.type === 'number' || element.type === 'range') {
    const number = Number(element.value);
    return element.value.trim() === '' || !Number.isFinite(number) ? undefined : Math.trunc(number);
  }
  return element.value;
}

function showSaveStatus(text, isError) {
  const status = $('save-status');
  status.textContent = text;
  status.classList.toggle('error', Boolean(isError));
}

// Sends only the keys whose values differ from what the plug-in reported, and shows what the
// plug-in made of them (it may repair a value).
async function sendSettings(changes) {
  const changed = Object.fromEntries(Object.entries(changes).filter(
      ([key, value]) => value !== undefined && (!gState.settings || gState.settings[key] !== value)));
  if (Object.keys(changed).length === 0) {
    if (gState.settings) showSettings(gState.settings);
    return;
  }
  try {
    const response = await request('POST', '/set-config', JSON.stringify(changed));
    showSettings(await response.json());
    showSaveStatus('Saved.', false);
  } catch (error) {
    showSaveStatus('The plug-in did not take the change.', true);
    if (gState.settings) showSettings(gState.settings);
  }
}

function wireSettings() {
  for (const element of document.querySelectorAll('[data-key]')) {
    element.addEventListener('input', () => {
      element.dataset.editing = 'true';
      if (element.id === 'volume') $('volume-value').textContent = `${element.value}%`;
    });
    element.addEventListener('change', () => {
      element.dataset.editing = 'false';
      sendSettings({ [element.dataset.key]: readControl(element) });
    });
    element.addEventListener('blur', () => {
      element.dataset.editing = 'false';
    });
  }
  $('streamKey').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') event.target.blur();
  });
  $('show-key-button').addEventListener('click', (event) => {
    const isShown = $('streamKey').type === 'text';
    $('streamKey').type = isShown ? 'password' : 'text';
    event.target.textContent = isShown ? 'Show' : 'Hide';
    event.target.setAttribute('aria-pressed', String(!isShown));
  });
  $('paste-key-button').addEventListener('click', async () => {
    try {
      const text = (await (await request('GET', '/get-pasteboard')).text()).trim();
      if (!text) {
        showSaveStatus('The clipboard holds no text.', true);
        return;
      }
      $('streamKey').value = text;
      await sendSettings({ streamKey: text });
    } catch (error) {
      showSaveStatus('Could not read the clipboard.', true);
    }
  });
}

// Asks for a start or a stop and shows its outcome at once; later changes of the status come with
// the watch.
async function switchStreaming(path) {
  try {
    await request('POST', path);
    await readCombined();
  } catch (error) {
    setConnected(false);
  }
}

function wireActions() {
  $('start-button').addEventListener('click', () => switchStreaming('/start-streaming'));
  $('stop-button').addEventListener('click', () => switchStreaming('/stop-streaming'));
  for (const button of document.querySelectorAll('[data-open-url]')) {
    button.addEventListener('click', () => {
      request('POST', `/open-url/${button.dataset.openUrl}`).catch(() => setConnected(false));
    });
  }
}

function main() {
  wireSettings();
  wireActions();
  showStatus(0);
  readCombined().catch(() => setConnected(false));
  watchForever();
}

main();
