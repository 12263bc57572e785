import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REFRESH_KEY, TOKEN_KEY } from '../api/session.js';
import { _resetVendor } from '../components/Turnstile.jsx';
import { useAppStore } from '../store.js';
import { renderAt as renderApp, endApp, resetApp, serveRoutes, where } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

let server;
let left;

async function renderAt(path) {
  renderApp(path);
  await screen.findByRole('button', { name: /Sign in|Create account|Send reset link|Set new password/ });
}

function serve(routes) {
  server = serveRoutes(routes);
}

const captchaOff = { 'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }] };
const captchaOn = { 'GET /api/v2/config': [200, { captcha: { enabled: true, provider: 'turnstile', sitekey: 'k' } }] };

function fill(label, value) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

async function submit(name) {
  await act(async () => fireEvent.click(screen.getByRole('button', { name })));
}

const posts = () => server.calls.filter((c) => c.method === 'POST');

beforeEach(() => {
  _resetVendor();
  left = resetApp();
});

afterEach(() => {
  endApp();
  document.getElementById('brindlecot-turnstile')?.remove();
});

describe('sign-in pages refuse incomplete forms in the browser', () => {
  const cases = [
    { page: '/login', fields: {}, button: 'Sign in', error: 'Username and password are required.' },
    { page: '/login', fields: { Username: '   ', Password: 'x' }, button: 'Sign in', error: 'Username and password are required.' },
    { page: '/register', fields: { Username: 'a', Email: 'a@b.c' }, button: 'Create account', error: 'All fields are required.' },
    { page: '/register', fields: { Username: 'a', Email: 'a@b.c', Password: '12345' }, button: 'Create account', error: 'Password must be at least 6 characters.' },
    { page: '/forgot-password', fields: { 'Email address': ' ' }, button: 'Send reset link', error: 'Email address is required.' },
    { page: '/reset-password/t1', fields: { 'New password': 'abcdefgh' }, button: 'Set new password', error: 'Both fields are required.' },
    { page: '/reset-password/t1', fields: { 'New password': '1234567', 'Confirm new password': '1234567' }, button: 'Set new password', error: 'Password must be at least 8 characters.' },
    { page: '/reset-password/t1', fields: { 'New password': 'abcdefgh', 'Confirm new password': 'abcdefgx' }, button: 'Set new password', error: 'Passwords do not match.' },
  ];
  for (const c of cases) {
    it(`${c.page}: ${c.error}`, async () => {
      serve(captchaOff);
      await renderAt(c.page);
      for (const [label, value] of Object.entries(c.fields)) fill(label, value);
      await submit(c.button);
      expect(screen.getByRole('alert').textContent).toBe(c.error);
      expect(posts()).toEqual([]);
    });
  }
});

describe('login', () => {
  it('signs in with captcha off, keeps both tokens and opens the dashboard', async () => {
    const access = tokenAt(Date.now());
    serve({
      ...captchaOff,
      'POST /api/v2/auth/login': [200, { access_token: access, refresh_token: 'r1', expires_in: 900, token_type: 'Bearer' }],
      'GET /api/v2/auth/me': [200, { id: 'u1', username: 'ada', role: 'admin' }],
      'GET /api/v2/devices': [200, []],
      'GET /api/v2/notification-log': [200, []],
    });
    await renderAt('/login');
    fill('Username', '  ada ');
    fill('Password', 'pw');
    await submit('Sign in');
    await waitFor(() => expect(where()).toBe('/dashboard'));
    expect(posts()[0].body).toEqual({ tenant_id: 'default', username: 'ada', password: 'pw', 'cf-turnstile-response': 'captcha-disabled' });
    expect(localStorage.getItem(TOKEN_KEY)).toBe(access);
    expect(localStorage.getItem(REFRESH_KEY)).toBe('r1');
    expect(server.calls.find((c) => c.path === '/api/v2/auth/me').auth).toBe(`Bearer ${access}`);
    expect(useAppStore.getState().currentUser).toMatchObject({ username: 'ada', role: 'admin' });
  });

  it('shows a wrong password on the page, without a reload, and can try again', async () => {
    serve({ ...captchaOff, 'POST /api/v2/auth/login': [401, { error: 'invalid credentials' }] });
    await renderAt('/login');
    fill('Username', 'ada');
    fill('Password', 'nope');
    await submit('Sign in');
    expect(screen.getByRole('alert').textContent).toBe('invalid credentials');
    expect(left.count).toBe(0);
    expect(where()).toBe('/login');
    // The fresh challenge (with captcha off: the fixed token again) lets a
    // second try go out.
    await submit('Sign in');
    await waitFor(() => expect(posts()).toHaveLength(2));
    expect(posts()[1].body['cf-turnstile-response']).toBe('captcha-disabled');
  });

  it('falls back to the client message, then to "Login failed"', async () => {
    serve({ ...captchaOff, 'POST /api/v2/auth/login': [502, 'Bad Gateway'] });
    await renderAt('/login');
    fill('Username', 'ada');
    fill('Password', 'pw');
    await submit('Sign in');
    expect(screen.getByRole('alert').textContent).toBe('Request failed with status code 502');
  });

  it('stops at the verification check when the captcha script cannot load', async () => {
    serve(captchaOn);
    await renderAt('/login');
    await waitFor(() => expect(document.getElementById('brindlecot-turnstile')).toBeTruthy());
    const script = document.getElementById('brindlecot-turnstile');
    expect(script.src).toBe('https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit');
    act(() => script.dispatchEvent(new Event('error')));
    fill('Username', 'ada');
    fill('Password', 'pw');
    await submit('Sign in');
    expect(screen.getByRole('alert').textContent).toBe('Please complete the verification check, then try again.');
    expect(posts()).toEqual([]);
  });

  it('passes a solved challenge and asks for a new one after a failure', async () => {
    const widget = { render: vi.fn(() => 'w1'), reset: vi.fn(), remove: vi.fn() };
    window.turnstile = widget;
    try {
      serve({ ...captchaOn, 'POST /api/v2/auth/login': [401, { error: 'captcha verification failed' }] });
      await renderAt('/login');
      await waitFor(() => expect(widget.render).toHaveBeenCalled());
      const [, opts] = widget.render.mock.calls[0];
      expect(opts).toMatchObject({ sitekey: 'k', theme: 'dark' });
      act(() => opts.callback('solved-1'));
      fill('Username', 'ada');
      fill('Password', 'pw');
      await submit('Sign in');
      expect(posts()[0].body['cf-turnstile-response']).toBe('solved-1');
      expect(widget.reset).toHaveBeenCalledWith('w1');
      // The spent token is gone: the next try waits for a new challenge.
      await submit('Sign in');
      expect(posts()).toHaveLength(1);
      expect(screen.getByRole('alert').textContent).toBe('Please complete the verification check, then try again.');
    } finally {
      delete window.turnstile;
    }
  });
});

describe('registration and password reset', () => {
  it('registers without an invitation and signs in with the access token', async () => {
    const access = tokenAt(Date.now());
    serve({
      ...captchaOff,
      'POST /api/v2/auth/register': [201, { id: 'u1', access_token: access, expires_in: 900, token_type: 'Bearer' }],
      'GET /api/v2/auth/me': [200, { id: 'u1', username: 'ada', role: 'admin' }],
      'GET /api/v2/devices': [200, []],
      'GET /api/v2/notification-log': [200, []],
    });
    localStorage.setItem(REFRESH_KEY, 'of-someone-else');
    await renderAt('/register');
    fill('Username', 'ada');
    fill('Email', 'ada@example.com');
    fill('Password', '123456');
    await submit('Create account');
    await waitFor(() => expect(where()).toBe('/dashboard'));
    expect(posts()[0].body).toEqual({
      tenant_id: 'default',
      username: 'ada',
      email: 'ada@example.com',
      password: '123456',
      'cf-turnstile-response': 'captcha-disabled',
    });
    expect(localStorage.getItem(TOKEN_KEY)).toBe(access);
    expect(localStorage.getItem(REFRESH_KEY)).toBeNull();
  });

  it('asks for a reset link naming the default tenant', async () => {
    serve({ ...captchaOff, 'POST /api/v2/auth/forgot-password': [200, { message: 'ok' }] });
    await renderAt('/forgot-password');
    fill('Email address', ' ada@example.com ');
    await submit('Send reset link');
    expect(screen.getByText("If that email is registered, you'll receive a reset link shortly.")).toBeTruthy();
    expect(posts()[0].body).toEqual({ tenant_id: 'default', email: 'ada@example.com', 'cf-turnstile-response': 'captcha-disabled' });
  });

  it('sets the new password and returns to the sign-in page with the notice', async () => {
    serve({ ...captchaOff, 'POST /api/v2/auth/reset-password': [200, { message: 'ok' }] });
    await renderAt('/reset-password/tok-1');
    fill('New password', 'abcdefgh');
    fill('Confirm new password', 'abcdefgh');
    await submit('Set new password');
    await waitFor(() => expect(where()).toBe('/login'));
    expect(await screen.findByText('Password updated — you can now sign in.')).toBeTruthy();
    expect(posts()[0].body).toEqual({ token: 'tok-1', password: 'abcdefgh' });
  });

  it('shows the refusal of an expired reset link', async () => {
    serve({ ...captchaOff, 'POST /api/v2/auth/reset-password': [400, {}] });
    await renderAt('/reset-password/tok-1');
    fill('New password', 'abcdefgh');
    fill('Confirm new password', 'abcdefgh');
    await submit('Set new password');
    expect(screen.getByRole('alert').textContent).toBe('Request failed with status code 400');
  });
});
