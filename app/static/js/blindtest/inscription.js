// Registration (choose an approved team, give a name) and the proposal of
// a new team. Guest names are always set as text.
(function (O) {
  'use strict';
  const { el, fetchJson } = O.app.utils;

  function setStatus(node, text, kind) {
    node.textContent = text || '';
    node.className = 'status-line' + (kind ? ' ' + kind : '');
  }

  // ---- registration

  const inscription = {
    start(socket) {
      const form = document.getElementById('bt-form');
      const nameInput = document.getElementById('bt-name');
      const list = document.getElementById('bt-team-list');
      const noTeam = document.getElementById('bt-no-team');
      const closed = document.getElementById('bt-closed');
      const status = document.getElementById('bt-status');
      const submit = document.getElementById('bt-submit');
      let teams = [];
      let chosen = null;
      let open = false;

      const known = O.blindtest.player.get();
      if (known) {
        document.getElementById('bt-known-name').textContent = known.name;
        document.getElementById('bt-known').hidden = false;
        nameInput.value = known.name;
      }

      function choose(id) {
        chosen = id;
        for (const b of list.children) b.setAttribute('aria-checked', String(Number(b.dataset.id) === id));
      }

      function renderTeams() {
        list.textContent = '';
        for (const t of teams) {
          list.append(el('button', {
            type: 'button', role: 'radio', class: 'bt-team', 'data-id': t.id, 'aria-checked': String(t.id === chosen),
            text: t.name, onclick: () => choose(t.id),
          }));
        }
        if (!teams.some((t) => t.id === chosen)) chosen = null;
        if (teams.length === 1 && chosen === null) choose(teams[0].id);
        noTeam.hidden = teams.length > 0;
      }

      function renderOpen() {
        closed.hidden = open;
        submit.disabled = !open;
      }

      async function loadTeams() {
        try {
          teams = (await fetchJson('/api/v1/blindtest/teams')).teams || [];
          renderTeams();
        } catch (e) { /* the next change or reconnection reloads it */ }
      }

      async function loadState() {
        try {
          open = !!(await fetchJson('/api/v1/blindtest/game/state')).enabled;
          renderOpen();
        } catch (e) { /* idem */ }
      }

      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const name = nameInput.value.trim();
        if (!name) return setStatus(status, 'Indiquez votre nom.', 'error');
        const team = teams.find((t) => t.id === chosen);
        if (!team) return setStatus(status, 'Choisissez votre équipe.', 'error');
        submit.disabled = true;
        setStatus(status, 'Inscription…');
        try {
          const r = await fetchJson('/api/v1/blindtest/players', {
            method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ name, team_id: team.id }),
          });
          O.blindtest.player.save({ session_id: r.session_id, name, team_id: team.id, team_name: team.name });
          setStatus(status, 'Inscription réussie !', 'ok');
          window.location.assign('/blindtest/buzzer');
        } catch (e) {
          setStatus(status, e.status ? e.message : 'Pas de réponse du serveur, réessayez.', 'error');
          submit.disabled = !open;
        }
      });

      socket.on('connect', () => { loadTeams(); loadState(); });
      socket.on('blindtest_teams_changed', loadTeams);
      socket.on('blindtest_state_changed', (st) => { open = !!st.enabled; renderOpen(); });
      loadTeams();
      loadState();
    },
  };

  // ---- a new team

  const proposeTeam = {
    start(socket) {
      const form = document.getElementById('bt-propose-form');
      const input = document.getElementById('bt-team-name');
      const status = document.getElementById('bt-propose-status');
      const submit = document.getElementById('bt-propose-submit');

      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const name = input.value.trim();
        if (!name) return setStatus(status, 'Indiquez un nom d\'équipe.', 'error');
        submit.disabled = true;
        setStatus(status, 'Envoi…');
        const answer = O.blindtest.reply(socket, 'blindtest_propose_team_response');
        socket.emit('blindtest_propose_team', { team_name: name });
        const r = await answer;
        submit.disabled = false;
        if (!r) return setStatus(status, 'Pas de réponse du serveur, réessayez.', 'error');
        if (r.status === 'ok') {
          input.value = '';
          setStatus(status, r.message + ' : l\'organisateur doit la valider.', 'ok');
        } else {
          setStatus(status, r.message, 'error');
        }
      });
    },
  };

  O.blindtest.inscription = inscription;
  O.blindtest.proposeTeam = proposeTeam;
})(window.Ombrix);
