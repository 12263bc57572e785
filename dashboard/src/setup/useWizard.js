// The setup wizard's state and calls, for the page and its steps. `w` is
// the progress kept in the tab's session storage (step, site, how devices
// were found, what was adopted, whether a channel was added); the fields of
// the steps live as long as the page, so going back and forth keeps them.
// One action runs at a time: `busy` while it does, `error` the text of its
// failure (the step's own for a 409) until the step changes.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { clientMessage } from '../api/client.js';
import { alertRulesApi, alertsApi, devicesApi, discoveryApi, groupsApi, notificationsApi, sensorsApi } from '../api/endpoints.js';
import { useAction } from '../components/useAction.js';
import { deviceBody } from '../devices/save.js';
import { WIZARD_POLL_MS, clearWizard, loadWizard, monitorCount, saveWizard } from '../discovery/model.js';
import { useSubnetSuggestion } from '../discovery/useSubnetSuggestion.js';
import { initialConfig } from '../notify/channels.js';

// The channel step shows only a few fields of each type, so only e-mail
// starts with values (its preset's host and port).
const wizardConfig = (type) => (type === 'email' ? initialConfig('email') : {});

// The text of a failed call: the step's own for a 409, else the client's.
const failure = (err, conflict) => (err?.response?.status === 409 ? conflict : clientMessage(err));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function useWizard() {
  const navigate = useNavigate();
  const [w, setW] = useState(loadWizard);
  const { busy, error, setError, run: runAction } = useAction();
  // Step 2.
  const [network, setNetwork] = useState('');
  const [community, setCommunity] = useState('public');
  const [device, setDevice] = useState({ name: '', address: '', type: '' });
  // Step 3 (not kept across reloads).
  const [job, setJob] = useState(null);
  const [selected, setSelected] = useState([]);
  const [createSensors, setCreateSensors] = useState(true);
  // Step 4.
  const [channelName, setChannelName] = useState('');
  const [channelType, setChannelType] = useState('email');
  const [channelConfig, setChannelConfig] = useState(() => wizardConfig('email'));
  // Step 5.
  const [results, setResults] = useState(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const update = (patch) =>
    setW((old) => {
      const next = { ...old, ...patch };
      saveWizard(next);
      return next;
    });
  const go = (step, patch = {}) => {
    setError('');
    update({ ...patch, step });
  };

  const guess = useSubnetSuggestion(w.step === 2, setNetwork);

  // Runs `work` as the step's busy action; its failure shows as `conflict`
  // for a 409, else the client's message.
  const run = (work, conflict) => runAction(work, (err) => err?.wizardText || failure(err, conflict));

  function createSite(e) {
    e.preventDefault();
    const name = w.siteName.trim();
    if (!name) return setError('Give your site a name.');
    // Back on step 1 with the site already made: nothing new to create.
    if (w.siteGroupId && w.createdName === name) return go(2);
    run(async () => {
      const g = await groupsApi.create({ name, parent_id: null });
      go(2, { siteGroupId: g.id, createdName: name });
    }, 'A site with that name already exists.');
  }

  function scan(e) {
    e.preventDefault();
    const range = network.trim();
    if (!range) return setError('Enter a network range to scan.');
    run(async () => {
      const { job_id: id } = await discoveryApi.scan(range, community.trim() || 'public');
      let j;
      for (;;) {
        j = await discoveryApi.job(id);
        if (j?.status !== 'running' || !mounted.current) break;
        await sleep(WIZARD_POLL_MS);
      }
      if (j?.status === 'error') throw Object.assign(new Error('scan failed'), { wizardText: j.error || 'Scan failed.' });
      setJob(j);
      setSelected((Array.isArray(j?.devices) ? j.devices : []).map((d) => d.ip));
      go(3, { scanJobId: id, findMode: 'scan', adopt: null });
    }, 'A scan is already running — wait for it to finish.');
  }

  function addDevice(e) {
    e.preventDefault();
    if (!device.name.trim() || !device.address.trim()) return setError('Name and address are required.');
    run(async () => {
      const values = { name: device.name.trim(), address: device.address.trim(), device_type: device.type };
      const created = await devicesApi.create(deviceBody(values, { group_id: w.siteGroupId }));
      const sensor = await sensorsApi.create(created.id, { name: 'Ping', sensor_type: 'ping', interval: '60s', config: {} });
      await alertRulesApi.create({ sensor_id: sensor.id, condition: 'gt', threshold: 1000, severity: 'warning' });
      go(3, { findMode: 'manual', adopt: { devices: 1, monitors: 1 } });
    }, 'That address already exists.');
  }

  function adopt(e) {
    e.preventDefault();
    if (selected.length === 0) return setError('Select at least one device to adopt.');
    run(async () => {
      const body = { job_id: w.scanJobId, device_ips: selected, create_sensors: createSensors };
      if (w.siteGroupId) body.group_id = w.siteGroupId;
      const answer = await discoveryApi.adopt(body);
      go(4, { adopt: { devices: answer?.created ?? 0, monitors: monitorCount(answer) } });
    }, 'One or more of those devices already exist.');
  }

  function addChannel(e) {
    e.preventDefault();
    if (!channelName.trim()) return setError('Give this channel a name.');
    run(async () => {
      await notificationsApi.create({ name: channelName.trim(), channel_type: channelType, config: channelConfig, enabled: true });
      update({ channelAdded: true });
    }, 'A channel with that name already exists.');
  }

  function sendTest() {
    setResults(null);
    run(async () => {
      const r = await alertsApi.sendTest('warning');
      setResults(Array.isArray(r?.results) ? r.results : []);
    });
  }

  function leave() {
    clearWizard();
    navigate('/dashboard');
  }

  const found = Array.isArray(job?.devices) ? job.devices : [];

  function chooseChannelType(type) {
    setChannelType(type);
    setChannelConfig(wizardConfig(type));
  }

  return {
    w,
    update,
    go,
    busy,
    error,
    setError,
    // Step 1.
    createSite,
    // Step 2.
    network,
    setNetwork,
    guess,
    community,
    setCommunity,
    device,
    setDevice,
    scan,
    addDevice,
    // Step 3.
    found,
    selected,
    setSelected,
    createSensors,
    setCreateSensors,
    adopt,
    // Step 4.
    channelName,
    setChannelName,
    channelType,
    chooseChannelType,
    channelConfig,
    setChannelConfig,
    addChannel,
    // Step 5.
    results,
    sendTest,
    leave,
  };
}
