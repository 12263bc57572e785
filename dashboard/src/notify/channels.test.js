import { describe, expect, it } from 'vitest';
import {
  base64UrlToBytes,
  bytesToBase64Url,
  deviceLabel,
  gatedConfig,
  gatingSummary,
  initialConfig,
  scopeSummary,
  summaryLine,
  zoneOptions,
} from './channels.js';
import { addStep, minutesValue, moveStep, policyError, policySummary } from './escalation.js';

describe('channel summaries', () => {
  it('summarises the destination of each type', () => {
    const long = `https://hooks.slack.com/services/${'x'.repeat(40)}`;
    const cases = [
      [{ channel_type: 'email', config: { smtp_from: 'a@x', smtp_to: 'b@x', smtp_host: 'mail', smtp_port: '587' } }, 'a@x → b@x via mail:587'],
      [{ channel_type: 'slack', config: { webhook_url: long } }, `${long.slice(0, 50)}…`],
      [{ channel_type: 'discord', config: {} }, '—…'],
      [{ channel_type: 'pagerduty', config: { routing_key: 'abcdefghijklmnop' } }, 'Routing key: abcdefghijkl…'],
      [{ channel_type: 'opsgenie', config: {} }, 'Opsgenie US · default team'],
      [{ channel_type: 'opsgenie', config: { region: 'eu', team: 'noc' } }, 'Opsgenie EU · noc'],
      [{ channel_type: 'webhook', config: { url: 'https://in.example/h' } }, 'POST https://in.example/h'],
      [{ channel_type: 'webhook', config: { method: 'GET' } }, 'GET —'],
      [{ channel_type: 'carrier-pigeon', config: {} }, '—'],
    ];
    for (const [channel, text] of cases) expect(summaryLine(channel), channel.channel_type).toBe(text);
  });

  it('summarises gating, counting quiet hours only when both ends differ', () => {
    const cases = [
      [{}, 'all severities, no quiet hours'],
      [{ min_severity: 'error', quiet_hours_start: '22:00', quiet_hours_end: '06:00' }, 'errors+, quiet 22:00–06:00 ET'],
      [{ quiet_hours_start: '08:00', quiet_hours_end: '08:00' }, 'all severities, no quiet hours'],
      [{ min_severity: 'warning', quiet_hours_start: '08:00', quiet_hours_end: '08:00' }, 'warnings+'],
      [{ quiet_hours_start: '22:00', quiet_hours_end: '06:00', quiet_tz: 'UTC' }, 'all severities, quiet 22:00–06:00 UTC'],
      [{ quiet_hours_start: '01:00', quiet_hours_end: '02:00', quiet_tz: 'Europe/Berlin' }, 'all severities, quiet 01:00–02:00 Europe/Berlin'],
      [{ quiet_hours_start: '22:00' }, 'all severities, no quiet hours'],
    ];
    for (const [config, text] of cases) expect(gatingSummary(config), JSON.stringify(config)).toBe(text);
  });

  it('names up to two sites and counts more', () => {
    const groups = [
      { id: 'g1', name: 'Lisbon' },
      { id: 'g2', name: 'Porto' },
    ];
    expect(scopeSummary([], groups)).toBe('All sites');
    expect(scopeSummary(undefined, groups)).toBe('All sites');
    expect(scopeSummary(['g1', 'gone'], groups)).toBe('Lisbon, gone');
    expect(scopeSummary(['g1', 'g2', 'g3'], groups)).toBe('3 site(s)');
  });
});

describe('gating changes', () => {
  const stored = { webhook_url: 'https://hooks.slack.com/x', smtp_password: '********', min_severity: 'error', quiet_hours_start: '22:00', quiet_hours_end: '06:00', quiet_tz: 'UTC' };

  it('removes what is cleared and keeps the other keys, masked ones included', () => {
    expect(gatedConfig(stored, { minSeverity: '', start: '', end: '', zone: 'UTC' })).toEqual({
      webhook_url: 'https://hooks.slack.com/x',
      smtp_password: '********',
    });
    expect(gatedConfig(stored, { minSeverity: 'critical', start: '01:00', end: '05:00', zone: 'Asia/Tokyo' })).toEqual({
      ...stored,
      min_severity: 'critical',
      quiet_hours_start: '01:00',
      quiet_hours_end: '05:00',
      quiet_tz: 'Asia/Tokyo',
    });
  });

  it('refuses one quiet-hours end alone', () => {
    expect(gatedConfig(stored, { minSeverity: '', start: '22:00', end: '', zone: 'UTC' })).toBeNull();
    expect(gatedConfig(stored, { minSeverity: '', start: '', end: '06:00', zone: 'UTC' })).toBeNull();
  });
});

describe('channel forms and push', () => {
  it('starts an e-mail channel on the first preset and a choice on its first option', () => {
    expect(initialConfig('email')).toEqual({ smtp_host: 'smtp.gmail.com', smtp_port: '587' });
    expect(initialConfig('opsgenie')).toEqual({ region: 'us' });
    expect(initialConfig('webhook')).toEqual({ method: 'POST' });
    expect(initialConfig('slack')).toEqual({});
  });

  it('marks the US zones and UTC with their short names', () => {
    const opts = zoneOptions(['America/Chicago', 'UTC', 'Europe/London']);
    expect(opts.map((o) => o.label)).toEqual(['America/Chicago (CT)', 'UTC (UTC)', 'Europe/London']);
  });

  it('names the device of a subscription from its user agent, in order', () => {
    const cases = [
      ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) AppleWebKit Safari/604.1', 'iOS Safari'],
      ['Mozilla/5.0 (Linux; Android 14) Chrome/120 Mobile Safari/537.36', 'Android'],
      ['Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537.36 Edg/120.0', 'Edge (desktop)'],
      ['Mozilla/5.0 (X11; Linux) Chrome/120 Safari/537.36', 'Chrome'],
      ['Mozilla/5.0 (X11; Linux; rv:121.0) Gecko Firefox/121.0', 'Firefox'],
      ['Mozilla/5.0 (Macintosh) Version/17 Safari/605.1.15', 'Safari'],
      ['curl/8.5.0 with a rather long tail to cut off here', 'curl/8.5.0 with a rather long tail to cu'],
      ['', 'Unknown device'],
    ];
    for (const [ua, label] of cases) expect(deviceLabel(ua), ua).toBe(label);
  });

  it('reads and writes base64url push keys without padding', () => {
    const bytes = base64UrlToBytes('-_8');
    expect([...bytes]).toEqual([0xfb, 0xff]);
    expect(bytesToBase64Url(new Uint8Array([0xfb, 0xff]).buffer)).toBe('-_8');
  });
});

describe('escalation steps', () => {
  it('adds each step 15 minutes after the last', () => {
    let steps = addStep([]);
    expect(steps.map((s) => s.after_minutes)).toEqual([15]);
    steps = addStep(steps);
    expect(steps.map((s) => s.after_minutes)).toEqual([15, 30]);
    steps = [{ ...steps[0], after_minutes: 5 }, steps[1]];
    expect(addStep(steps).map((s) => s.after_minutes)).toEqual([5, 30, 45]);
  });

  it('moves a step only within the list', () => {
    const steps = [{ after_minutes: 1 }, { after_minutes: 2 }];
    expect(moveStep(steps, 0, 1).map((s) => s.after_minutes)).toEqual([2, 1]);
    expect(moveStep(steps, 0, -1)).toBe(steps);
  });

  it('keeps minutes whole and not negative', () => {
    const cases = [
      ['12', 12],
      ['7.9', 7],
      ['-3', 0],
      ['', 0],
      ['x', 0],
    ];
    for (const [text, n] of cases) expect(minutesValue(text), text).toBe(n);
  });

  it('checks name, steps and channels in that order', () => {
    const ok = { after_minutes: 5, channel_ids: ['c1'] };
    expect(policyError(' ', [ok])).toBe('Name is required.');
    expect(policyError('p', [])).toBe('Add at least one step.');
    expect(policyError('p', [ok, { after_minutes: 20, channel_ids: [] }])).toBe('Each step needs at least one channel.');
    expect(policyError('p', [ok])).toBe('');
    expect(policySummary({ steps: [ok, { after_minutes: 45 }] })).toBe('2 steps · escalates over 45 min');
    expect(policySummary({ steps: [] })).toBe('0 steps');
  });
});
